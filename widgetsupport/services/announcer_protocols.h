// The listener interfaces of the session announcers that carry messages of their own; every other
// announcer's interface is generated empty (announcers.table).
#pragma once

#include <memory>

class QMUser;

/// Listeners of users the session's user map vends from a dictionary.
class QMUserParsingAnnouncer {
 public:
  virtual ~QMUserParsingAnnouncer() = default;
  virtual void userWasParsed(const std::shared_ptr<QMUser>& user) = 0;
};
