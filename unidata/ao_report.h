// Change-report rules of the framework's per-signal BAOSetting.
#pragma once

#include <optional>
#include <string>

#include "host/smd_vdevice.h"

namespace unidata {

// The analogue-output twin of a signal id: its fourth character becomes '6'
// and its ninth '1'. Ids shorter than nine characters have none.
std::optional<std::string> ao_signal_id(const std::string& signal_id);

// Whether any enabled rule asks for value to be reported again. All
// arithmetic is single precision and every comparison strict, as the
// collector evaluates the same settings.
bool report_due(const SMDVDevice::BAOSetting& setting, float value);

}  // namespace unidata
