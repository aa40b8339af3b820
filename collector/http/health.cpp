/*
 * Collects a sentence for each failing condition and renders the result as one line of JSON. The
 * checks append to one shared Health and none stops the others, so an answer can list several
 * causes at once, in the order units, lines, history, backlog. An empty list is what makes it ok.
 * Stalls are measured on the steady clock, backlog ages on the wall clock.
 */
#include "collector/http/health.h"

#include <json/writer.h>

#include <cstdio>

namespace collector {
namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

void lines(Health& health, const LiveSnapshot& snapshot, RenderTime at) {
  for (const LineLive& line : snapshot.lines) {
    // Steady time, so setting the system clock neither raises nor hides a stall.
    const auto since = at.steady - line.last_cycle_end;
    if (!line_stalled(line.pace, since)) continue;
    health.reasons.push_back("line " + line.name + " is stalled: no poll cycle completed for " +
                             seconds(std::chrono::duration<double>(since).count()) +
                             ", more than " + seconds(stalled_after(line.pace).count()));
  }
}

void units(Health& health, const LiveSnapshot& snapshot) {
  for (const DeviceLive& device : snapshot.devices) {
    if (!device.down) continue;
    health.reasons.push_back("data id " + std::to_string(device.data_id) + " (unit " +
                             std::to_string(device.unit) + ", " + device.line + ") is down");
  }
}

void backlog(Health& health, const BrokerLive& broker, double most_s, RenderTime at) {
  for (const DeviceBacklog& device : broker.backlog) {
    // A 0 in either figure means there is no round to judge; without this test a time of 0 would
    // count as an age since the epoch.
    if (device.rounds == 0 || device.oldest_round_at == 0) continue;
    const double age = static_cast<double>(at.wall - device.oldest_round_at);
    // The limit itself still passes: with 60 s, an age of 60 is accepted and 61 is reported.
    if (age <= most_s) continue;
    health.reasons.push_back("data id " + std::to_string(device.data_id) +
                             ": the oldest round not delivered to the broker is " + seconds(age) +
                             " old, more than http.health_backlog_s (" + seconds(most_s) + ")");
  }
}

}  // namespace

Health judge_health(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at) {
  Health health;
  units(health, snapshot);
  lines(health, snapshot, at);
  if (!snapshot.history_writable) {
    health.reasons.push_back("the history cannot be written: " + snapshot.history_reason);
  }
  if (view.mqtt && snapshot.broker) {
    backlog(health, *snapshot.broker, view.config.health_backlog_s, at);
  }
  return health;
}

std::string health_json(const Health& health) {
  Json::Value json(Json::objectValue);
  json["status"] = health.ok() ? "ok" : "failing";
  json["reasons"] = Json::Value(Json::arrayValue);
  for (const std::string& reason : health.reasons) json["reasons"].append(reason);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, json) + "\n";
}

}  // namespace collector
