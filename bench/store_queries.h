#pragma once

// The store's two listings as bare SQL, for the benchmarks that set the store's own calls beside
// the least work SQLite must do for the same rows.

namespace loomview::bench {

// Saved devices with their newest session and their session count.
inline constexpr const char* kDevicesQuery =
    "SELECT d.device_id,d.display_name,d.notes,d.created_at,d.updated_at,"
    "h.connected_at,h.disconnected_at,h.duration_seconds,h.comment,"
    "(SELECT COUNT(*) FROM history c WHERE c.device_id=d.device_id) "
    "FROM devices d LEFT JOIN history h ON h.history_id=("
    "SELECT history_id FROM history x WHERE x.device_id=d.device_id "
    "ORDER BY connected_at DESC,history_id DESC LIMIT 1)";

// Every session, newest first.
inline constexpr const char* kHistoryQuery =
    "SELECT history_id,device_id,account_name,account_email,connected_at,disconnected_at,duration_seconds,"
    "comment,comment_pending,direction,status,disconnect_reason FROM history "
    "ORDER BY connected_at DESC,history_id DESC";

}  // namespace loomview::bench
