// What the default excludes keep, around a path named on the command line:
// a path that is, or lies within, version-control metadata is not swept,
// however it is reached (N/.git, N/.git/refs, "." inside N/.git, a bare
// repository srv/proj.git).
#pragma once

#include "engine/directory_layer.h"

// Whether the directory `top`, opened for a path named, lies within what
// the default excludes keep: a component of its real path (as the system
// resolves its handle) is named like one of them, or a directory above it
// has git's shape (path_rules.h). Whether `top` itself has that shape is
// for its listing to tell. A few calls, once for each path named.
bool withinKeptMetadata(DirectoryLayer& layer, DirHandle top);
