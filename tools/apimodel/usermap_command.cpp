// apimodel usermap; contract in usermap_command.h.
#include "tools/apimodel/usermap_command.h"

#include <cstdio>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "platform/app/container.h"
#include "platform/formats/json.h"
#include "session/deviceid/family_device_id.h"
#include "session/scoped_objects.h"
#include "widgetsupport/services/session_announcers.h"
#include "widgetsupport/services/user_map.h"

namespace {

class ParsedCounter final : public QMUserParsingAnnouncer {
 public:
  void userWasParsed(const std::shared_ptr<QMUser>&) override { ++count; }
  long long count = 0;
};

}  // namespace

int apimodelUserMapCommand(const platform::Id& json, const std::string& path) {
  auto array = platform::cast<platform::Array>(json);
  if (!array) {
    std::fprintf(stderr, "apimodel: %s: usermap needs a JSON array of user dictionaries\n", path.c_str());
    return 1;
  }
  for (size_t i = 0; i < array->count(); ++i) {
    if (!platform::cast<platform::Dictionary>(array->objectAtIndex(i))) {
      std::fprintf(stderr, "apimodel: %s: element %zu is not a JSON object\n", path.c_str(), i);
      return 1;
    }
  }
  // A container of the run's own: the session keeps its defaults there, and nothing outlives it.
  platform::TemporaryContainerRoot container("apimodel-usermap");
  if (!container.ready()) {
    std::fprintf(stderr, "apimodel: %s\n", container.problem().c_str());
    return 1;
  }
  // The session belongs to no account of the input: its own user is not among the printed ones.
  auto session = QMUserSession::make(QMUser::make(""), 0, nullptr);
  auto counter = std::make_shared<ParsedCounter>();
  QMUserSessionUserParsingAnnouncer(session)->addListener(counter);
  auto map = QMUserSessionUserMap(session);

  std::vector<std::shared_ptr<QMUser>> users;  // distinct, in order of first appearance
  for (size_t i = 0; i < array->count(); ++i) {
    auto user = map->userWithDict(array->objectAtIndex(i));
    if (!user) continue;
    bool known = false;
    for (const auto& seen : users) known = known || seen == user;
    if (!known) users.push_back(user);
  }
  std::string pks;
  for (const auto& user : users) {
    if (!pks.empty()) pks += ',';
    platform::JSONSerialization::appendStringLiteral(pks, user->pk());
  }
  std::printf("{\"users\":%zu,\"pks\":[%s],\"announced\":%lld}\n", users.size(), pks.c_str(), counter->count);
  // The session's set-up hands the family device id's back-up to that id's own queue, which
  // writes it into the container: it ends before the container is removed, or it writes into a
  // folder being removed (made again, and left behind).
  KVFamilyDeviceID::sharedInstance().waitForPendingWork();
  return 0;
}
