#include "health/chkdsk.h"

namespace tw::health {

IChkDskSink::~IChkDskSink() = default;

}  // namespace tw::health
