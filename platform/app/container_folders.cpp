// The well-known folders of the process's container.
#include "platform/app/container_folders.h"

#include "platform/app/container.h"
#include "platform/files/file_system.h"

namespace platform::fs {

namespace {

// Builds the paths of the process's standard folders on top of the application container's
// location. The directory functions go through this helper, which creates the folder on each call
// and ignores a failure, so a returned path may not exist. The search-path and location functions
// only compose the folder's path.
std::string containerSubdirectory(std::string_view relative) {
  // Made with its missing parents, the container among them.
  std::string path = appendPathComponent(Container::applicationContainerLocation(), relative);
  (void)createDirectory(path, true);
  return path;
}

}  // namespace

// applicationContainerPath still makes the container itself; only the folder inside it is left
// unmade.
std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory) {
  std::string container = Container::applicationContainerPath();
  switch (directory) {
    case SearchPathDirectory::Documents: return {appendPathComponent(container, "Documents")};
    case SearchPathDirectory::Caches: return {appendPathComponent(container, "Library/Caches")};
    case SearchPathDirectory::ApplicationSupport:
      return {appendPathComponent(container, "Library/Application Support")};
  }
  // Reached only by a value outside the three enumerators.
  return {};
}

std::string temporaryDirectory() { return containerSubdirectory("tmp") + "/"; }
std::string documentsDirectory() { return containerSubdirectory("Documents"); }
std::string cachesDirectory() { return containerSubdirectory("Library/Caches"); }
std::string applicationSupportDirectory() { return containerSubdirectory("Library/Application Support"); }
std::string applicationSupportLocation() {
  return appendPathComponent(Container::applicationContainerLocation(), "Library/Application Support");
}

}  // namespace platform::fs
