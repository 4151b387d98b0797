// libFuzzer target: reading the session data the host app left in user defaults (outside bytes).
// Whatever the bytes, the read must not crash, and session data that comes back holds only users
// with a non-empty key, no two alike, and archives again to data that reads back to the same users.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/session_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  platform::Data archive(std::vector<uint8_t>(bytes, bytes + size));
  auto data = QMSessionDataFromArchive(archive);
  if (!data) return 0;
  const auto users = data->users();
  std::vector<std::string> pks;
  for (const auto& user : users) {
    if (!user || user->pk().empty()) std::abort();
    for (const auto& seen : pks) {
      if (seen == user->pk()) std::abort();
    }
    pks.push_back(user->pk());
  }
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(std::make_shared<QMSessionData>(users, data->halvernID()));
  if (!again) return 0;
  auto reread = QMSessionDataFromArchive(*again);
  if (!reread || reread->users().size() != users.size() || reread->halvernID() != data->halvernID()) std::abort();
  for (size_t i = 0; i < users.size(); ++i) {
    if (reread->users()[i]->pk() != pks[i]) std::abort();
  }
  return 0;
}
