// The well-known folders of the process's container (Documents, Caches, Application Support, its
// temporary folder): paths of the file layer, made where the container says.
#pragma once

#include <string>
#include <vector>

namespace platform::fs {

/// The platform's search-path directory codes used by this system.
enum class SearchPathDirectory { Documents = 9, Caches = 13, ApplicationSupport = 14 };

/// The paths of `directory` in the user domain (one path here). Like the platform, this does
/// not create them.
[[nodiscard]] std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory);
/// The process's private temporary directory, with a trailing "/", created on first use.
[[nodiscard]] std::string temporaryDirectory();
/// Documents, Caches and Application Support of the process's container, created on first use.
[[nodiscard]] std::string documentsDirectory();
[[nodiscard]] std::string cachesDirectory();
[[nodiscard]] std::string applicationSupportDirectory();
/// Where applicationSupportDirectory is, without making it: for a caller that makes a folder inside
/// it together with its missing parents (one look at the folder instead of two).
[[nodiscard]] std::string applicationSupportLocation();

}  // namespace platform::fs
