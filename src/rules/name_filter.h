// Which names a listing should hand back among the files: the junk
// patterns, asked of every file a listing meets.
#pragma once

class NameFilter {
 public:
  virtual ~NameFilter() = default;
  virtual bool matches(const char* name) const = 0;
};
