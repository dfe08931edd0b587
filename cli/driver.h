// The driver calls of ops/, under the names the tool's sources use.
#pragma once

#include "ops/driver.h"

namespace cli {

using ops::Access;
using ops::CardCount;
using ops::CardInfo;
using ops::QueryCard;
using ops::ReadRegister;
using ops::WriteRegister;

} // namespace cli
