#include <utility>

#include "sql/pool_impl.h"

namespace sql {

void Rows::Impl::finish() {
  ensureThreadInit();
  row = nullptr;
  lengths = nullptr;
  if (result) {
    // An unbuffered result must be read to its end before the connection
    // can take another command.
    if (!connection->broken()) {
      while (client::fetchRow(result.get()) != nullptr) {
      }
      if (mysql_errno(connection->handle()) != 0) {
        connection->markBroken();
      }
    }
    result.reset();
  }
  if (connection) {
    if (!connection->broken() && !connection->skipMoreResults().ok()) {
      connection->markBroken();
    }
    pool->release(std::move(connection));
  }
}

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
  if (!impl_ || !impl_->result) {
    return false;
  }
  ensureThreadInit();
  Impl& r = *impl_;
  r.row = client::fetchRow(r.result.get());
  if (r.row != nullptr) {
    r.lengths = mysql_fetch_lengths(r.result.get());
    return true;
  }
  if (mysql_errno(r.connection->handle()) != 0) {
    r.error = r.connection->lastError();
    // The rest of the result cannot be read, so the connection cannot be
    // brought back to a known state.
    r.connection->markBroken();
  }
  r.finish();
  return false;
}

DbStatus Rows::fetchError() const {
  if (!impl_) {
    return {};
  }
  return impl_->error;
}

std::size_t Rows::columnCount() const { return impl_ ? impl_->columns : 0; }

std::optional<std::string_view> Rows::column(std::size_t index) const {
  if (!impl_ || impl_->row == nullptr || index >= impl_->columns) {
    return std::nullopt;
  }
  const char* value = impl_->row[index];
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value, impl_->lengths[index]);
}

void Rows::close() {
  if (impl_) {
    impl_->finish();
  }
}

}  // namespace sql
