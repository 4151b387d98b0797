// The SQLite VFS wrapper switch of the VFS tests' registry (socket 0x750F34A8): on.
#pragma once

namespace analytics_vfs_test {
bool wrapperEnabled();
}  // namespace analytics_vfs_test
