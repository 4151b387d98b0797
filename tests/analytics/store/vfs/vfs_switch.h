// The VFS tests' registry: the SQLite VFS wrapper switch (socket 0x750F34A8) on, and a perform
// function of the stores' background activities (socket 0x1E49EA7F) that records each name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace analytics_vfs_test {
bool wrapperEnabled();
void performActivity(const std::string& name, const std::function<void()>& block);
std::vector<std::string> performedActivities();
void clearActivities();
}  // namespace analytics_vfs_test
