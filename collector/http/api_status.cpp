/*
 * Builds one JSON document from a live snapshot: lines and devices become arrays in snapshot
 * order, then the history's state and, with MQTT on, the broker's are added. Ages are judged
 * against the one RenderTime passed in, so that the parts of a document agree: its steady time for
 * stalls and table states, its wall time for the broker.
 */
#include "collector/http/api_status.h"

#include <json/writer.h>

#include "device/register_map.h"
#include "tmd_build.h"

namespace collector {
namespace {

Json::Value line_json(const LineLive& line, RenderTime at) {
  Json::Value json(Json::objectValue);
  json["line"] = line.name;
  const Json::Value figures = figures_json(line);
  json["counters"] = figures["counters"];
  json["round_times"] = figures["round_times"];
  // Judged here from the steady time since the last cycle ended, not taken from the figures.
  json["stalled"] = line_stalled(line.pace, at.steady - line.last_cycle_end);
  return json;
}

// Each channel's ten points in hundredths of a degree, exact; null before
// a record was stored.
Json::Value values_json(const RecordBytes& record) {
  if (!is_record(record)) return Json::Value(Json::nullValue);
  Json::Value channels(Json::arrayValue);
  // Channels and points count from 1 but the JSON arrays from 0: channel 2, point 3 is at [1][2].
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    Json::Value points(Json::arrayValue);
    for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
      points.append(record_point(record, channel, point));
    }
    channels.append(points);
  }
  return channels;
}

Json::Value mapped_json(const PointLabels& labels) {
  Json::Value mapped(Json::arrayValue);
  for (const auto& [where, label] : labels) {
    Json::Value point(Json::objectValue);
    point["channel"] = where.first;
    point["point"] = where.second;
    point["signal_id"] = label.signal_id;
    point["name"] = label.name;
    // A threshold that is not set is left out, not written as null, so a reader must test for the
    // key.
    if (label.high) point["high"] = *label.high;
    if (label.low) point["low"] = *label.low;
    mapped.append(point);
  }
  return mapped;
}

Json::Value device_json(const DeviceLive& device, RenderTime at) {
  const TableState table = device_table_state(device, at.steady);
  Json::Value json(Json::objectValue);
  json["data_id"] = device.data_id;
  json["unit"] = device.unit;
  json["line"] = device.line;
  json["record_time"] = is_record(device.stored) ? record_time(device.stored) : "";
  json["status"] = table_status(table);
  json["down"] = device.down;
  json["stale"] = table.freshness == Freshness::kStale;
  json["hundredths"] = values_json(device.stored);
  // A device without labels gets an empty array, so "mapped" is an array either way.
  json["mapped"] =
      device.labels != nullptr ? mapped_json(*device.labels) : Json::Value(Json::arrayValue);
  return json;
}

}  // namespace

std::string render_api_status(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at) {
  Json::Value json(Json::objectValue);
  json["version"] = tmd_build::kVersion;
  json["refresh_ms"] = view.refresh_ms;
  json["lines"] = Json::Value(Json::arrayValue);
  for (const LineLive& line : snapshot.lines) json["lines"].append(line_json(line, at));
  json["devices"] = Json::Value(Json::arrayValue);
  for (const DeviceLive& device : snapshot.devices) {
    json["devices"].append(device_json(device, at));
  }
  json["history"]["writable"] = snapshot.history_writable;
  json["history"]["reason"] = snapshot.history_reason;
  // Without MQTT the key is missing; with it but no broker state in the snapshot, it is an empty
  // object.
  if (view.mqtt) {
    json["mqtt"] =
        snapshot.broker ? broker_json(*snapshot.broker, at.wall) : Json::Value(Json::objectValue);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, json) + "\n";
}

}  // namespace collector
