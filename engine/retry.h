// Which failures may pass on another try and how long to wait before it: never a 5xx
// reply, a local or a usage failure; a lost connection also closes the connection.
#ifndef SKIFF_ENGINE_RETRY_H
#define SKIFF_ENGINE_RETRY_H

#include <chrono>

#include "skiff/engine/queue.hpp"

namespace skiff::engine {

// The connection it happened on is of no further use.
bool connection_lost(const failure &failed) noexcept;
// Another try may succeed: a lost connection, a time-out, a refused connect, a 4xx reply.
bool may_pass(const failure &failed) noexcept;
// The wait before try number `attempt` (1 for the first retry): the first delay doubled
// each time, at most the longest.
std::chrono::milliseconds backoff(const retry_policy &policy, int attempt) noexcept;

} // namespace skiff::engine

#endif
