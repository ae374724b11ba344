#include "files/pump.h"

#include "platform/platform.h"

namespace kor {
namespace {

// Set while a message dispatched by the pump runs, so that a handler that
// reaches the pump again does not dispatch a message inside another. Per
// thread, as the messages are: a long operation on another thread pumps
// its own queue meanwhile.
thread_local bool tPumpBusy = false;

}  // namespace

void PumpMessage() {
  if (tPumpBusy) return;
  tPumpBusy = true;
  plat::DispatchOneMessage();
  tPumpBusy = false;
}

}  // namespace kor
