// The connection the store keeps for the writes of browser tasks, platform accounts and publish
// plans, and the versions through which callers learn that those rows may have changed.
#include <array>
#include <mutex>

#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

class Store::Writer {
 public:
  void run(const Store& store, RowsTable table, const std::function<void(sql::Connection&)>& fn) {
    std::lock_guard lock(mutex_);
    sql::Connection& c = open(store);
    sql::write_transaction(c, fn);
    // Only a write that changed rows counts: a worker polling an empty queue changes nothing.
    const std::int64_t changes = c.query("SELECT total_changes() AS n").at(0)["n"].integer;
    if (changes != changes_) ++own_writes_[index(table)];
    changes_ = changes;
  }

  void keep_open(const Store& store) {
    std::lock_guard lock(mutex_);
    open(store);
  }

  RowsVersion version(const Store& store, RowsTable table) {
    std::lock_guard lock(mutex_);
    // Commits of this connection leave its data version as it is; they are counted instead.
    const auto rows = open(store).query("PRAGMA data_version");
    return {rows.at(0)["data_version"].integer, own_writes_[index(table)]};
  }

 private:
  static std::size_t index(RowsTable table) { return static_cast<std::size_t>(table); }

  // Opened by init or on first use, so that a store never initialised touches nothing on disk.
  sql::Connection& open(const Store& store) {
    if (!connection_) connection_ = store.connect();
    return *connection_;
  }

  std::mutex mutex_;
  std::unique_ptr<sql::Connection> connection_;
  std::int64_t changes_ = 0;  // rows changed through the connection so far
  std::array<std::uint64_t, 3> own_writes_{};
};

std::shared_ptr<Store::Writer> Store::make_writer() { return std::make_shared<Writer>(); }

void Store::write(RowsTable table, const std::function<void(sql::Connection&)>& fn) const {
  writer_->run(*this, table, fn);
}

void Store::keep_connection_open() const { writer_->keep_open(*this); }

RowsVersion Store::rows_version(RowsTable table) const { return writer_->version(*this, table); }

}  // namespace tavirel_api
