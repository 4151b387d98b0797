// The paths a test executable's build gives it by name (kv_test_paths(), cmake/Project.cmake),
// included first in each of its sources: the name's path, or "" for a name it was not given.
#pragma once

const char* kvTestPath(const char* name);
