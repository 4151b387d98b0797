// The crash-annotation listener of the analytics tests' registry (analytics_test.manifest): it
// records every pair the broadcaster hands it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace analytics_test {

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode);
/// "<key>=<value or (nil)> mode=<mode>" per call, in order.
std::vector<std::string> annotations();
void clearAnnotations();

}  // namespace analytics_test
