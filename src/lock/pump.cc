#include "lock/pump.h"

#include "platform/platform.h"

namespace kor {
namespace {

// Set while a message dispatched by the pump runs, so that a handler that
// reaches the pump again does not dispatch a message inside another.
bool gPumpBusy = false;

}  // namespace

void PumpMessage() {
  if (gPumpBusy) return;
  gPumpBusy = true;
  plat::DispatchOneMessage();
  gPumpBusy = false;
}

}  // namespace kor
