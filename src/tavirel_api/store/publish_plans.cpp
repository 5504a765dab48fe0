// Rows of the publish_plans table. The video, copy and accounts are JSON snapshots taken when
// the plan was made; plan times always read back in UTC.
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

// Upsert keyed on plan_id, with ten values for ten placeholders. created_at is left out of the
// update list, so the first creation time is kept.
void Store::upsert_publish_plan(const PublishPlanRecord& plan) const {
  // The two record snapshots use the records' own compact form; the account list the column form.
  const std::string source_video_json = dump_compact(rec::to_json(plan.source_video));
  // The JSON texts are made before the write, so a record that can't be serialised stores nothing.
  const std::string copy_json = dump_compact(rec::to_json(plan.copywriting));
  const std::string accounts_json = dump_one_line(rec::to_json_list(plan.accounts));
  write(RowsTable::publish_plans, [&](sql::Connection& tx) {
    tx.execute(R"(INSERT INTO publish_plans (
  plan_id, source_video_json, copy_json, accounts_json, status,
  schedule_mode, scheduled_at, error, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(plan_id) DO UPDATE SET
  source_video_json = excluded.source_video_json,
  copy_json = excluded.copy_json,
  accounts_json = excluded.accounts_json,
  status = excluded.status,
  schedule_mode = excluded.schedule_mode,
  scheduled_at = excluded.scheduled_at,
  error = excluded.error,
  updated_at = excluded.updated_at)",
               {plan.plan_id, source_video_json, copy_json, accounts_json, col::enum_param(plan.status),
                col::enum_param(plan.schedule_mode), col::time_param(plan.scheduled_at), plan.error,
                col::time_param(plan.created_at), col::time_param(plan.updated_at)});
  });
}

// Without a status, every plan is returned with no parameters. With one, a single WHERE clause and
// parameter are added before the ORDER BY.
std::vector<PublishPlanRecord> Store::list_publish_plans(std::optional<PublishPlanStatus> status) const {
  std::string query = "SELECT * FROM publish_plans";
  sql::Params params;
  if (status) {
    query += " WHERE status = ?";
    params.push_back(col::enum_param(*status));
  }
  query += " ORDER BY created_at DESC";
  const auto rows = connect()->query(query, params);
  std::vector<PublishPlanRecord> plans;
  plans.reserve(rows.size());
  for (const auto& row : rows) plans.push_back(publish_plan_from_row(row));
  return plans;
}

std::optional<PublishPlanRecord> Store::get_publish_plan(const std::string& plan_id) const {
  const auto rows = connect()->query("SELECT * FROM publish_plans WHERE plan_id = ?", {plan_id});
  if (rows.empty()) return std::nullopt;
  return publish_plan_from_row(rows.front());
}

bool Store::delete_publish_plan(const std::string& plan_id) const {
  bool deleted = false;
  write(RowsTable::publish_plans, [&](sql::Connection& tx) {
    deleted = tx.execute("DELETE FROM publish_plans WHERE plan_id = ?", {plan_id}) > 0;
  });
  return deleted;
}

// The keys follow the record's stored names, so copy_json feeds the key "copy". The JSON columns
// are parsed without empty_as_object, so empty text goes on to parse_json.
PublishPlanRecord Store::publish_plan_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["plan_id"] = col::plain(row["plan_id"]);
  j["source_video"] = col::json(row["source_video_json"]);
  j["copy"] = col::json(row["copy_json"]);
  j["accounts"] = col::json(row["accounts_json"]);
  j["status"] = col::plain(row["status"]);
  j["schedule_mode"] = col::plain(row["schedule_mode"]);
  // A NULL or empty scheduled_at gives null. All three times read back in UTC, and text without an
  // offset is taken as UTC.
  j["scheduled_at"] = col::optional_time(row["scheduled_at"], /*as_utc=*/true);
  j["error"] = col::plain(row["error"]);
  j["created_at"] = col::time(row["created_at"], /*as_utc=*/true);
  j["updated_at"] = col::time(row["updated_at"], /*as_utc=*/true);
  return rec::parse_stored<PublishPlanRecord>(j);
}

}  // namespace tavirel_api
