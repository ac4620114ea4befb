#pragma once
// Bus messages that cannot be used are reported at most once a second, with
// a count of those passed over: whatever arrives on the bus, the log stays
// small. One budget for the whole process, shared by every reason.
#include <string>

namespace Quorvane {
namespace cluster {

// "[CLUSTER] Dropped a message on <subject>: <why>", within the budget.
void log_dropped(const std::string& subject, const char* why);

}  // namespace cluster
}  // namespace Quorvane
