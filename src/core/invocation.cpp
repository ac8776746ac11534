/*
 * Sends at most one answer per invocation by taking the responder out before calling it.
 */
#include "core/invocation.hpp"

namespace velmira {

void respond_to_command(Invocation& inv, Answer answer) {
  if (!inv.respond) return;
  Responder respond = std::move(inv.respond);
  inv.respond = nullptr;  // exactly one answer
  respond(std::move(answer));
}

}  // namespace velmira
