// The one-message pump that long operations call between their steps.
#pragma once

namespace kor {

void PumpMessage();

}  // namespace kor
