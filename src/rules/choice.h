// A choice the sweep makes by what it measures, unless a test fixes it.
#pragma once

enum class Choice { measured, always, never };
