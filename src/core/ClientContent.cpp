// palvora::Client's content operations: create, update, remove, get, search, count, circle and
// box search, photos. Each builds the classic object for its operation and runs the one
// implementation of that operation (core/Operations.h) with the client's engine and the
// session's token; the classic objects are then taken apart into idiomatic values.
#include <utility>

#include "content/ContentSharing.h"
#include "core/ClientCalls.h"
#include "core/Operations.h"
#include "palvora/Client.h"
#include "palvora/PalvoraURLConstants.h"
#include "query/QueryReplies.h"

namespace palvora {

namespace detail {

// Data held in shared_ is copied, because other content objects may be reading it; data in own_
// belongs to this object alone and is moved out. The names, path and dates are moved in both
// cases, so the content must not be read afterwards.
ContentSharing::Taken ContentSharing::take(PalvoraContent& content) {
  Taken taken{std::move(content.objectName_), std::move(content.path_),
              std::move(content.createDate_), std::move(content.updateDate_),
              content.shared_ ? content.shared_->data : std::move(content.own_.data)};
  return taken;
}

void ContentSharing::setData(PalvoraContent& content, nlohmann::json data) {
  content.changeData() = std::move(data);
}

Stored<nlohmann::json> documentOf(PalvoraContent& content) {
  // Everything below works on what was taken, so `content` is already spent here. An absent name,
  // path or date leaves the matching field of the result at its default.
  ContentSharing::Taken taken = ContentSharing::take(content);
  Stored<nlohmann::json> stored;
  if (taken.objectName) stored.objectName = std::move(*taken.objectName);
  if (taken.path) stored.path = std::move(*taken.path);
  if (taken.createDate) stored.created = std::move(*taken.createDate);
  if (taken.updateDate) stored.updated = std::move(*taken.updateDate);
  stored.value = std::move(taken.data);
  if (stored.value.is_object()) {
    auto kind = stored.value.find(UC_API_CONTENT_TYPE);
    // Erasing end() is not allowed, so the member is erased only when it was found.
    if (kind != stored.value.end()) stored.value.erase(kind);
  }
  return stored;
}

}  // namespace detail

namespace support {

PalvoraError modelWriteError(const std::string& what) {
  return PalvoraError::createJSON_PUTErrorWithString(std::string("value"), what);
}

PalvoraError modelReadError(const std::string& what) {
  return PalvoraError::createJSON_GETErrorWithString(std::string("value"))
      .withExchange(0, "", what);
}

}  // namespace support

namespace {

using detail::Operations;
using Error = std::optional<PalvoraError>;

// The content object a create or update sends: the values (null members are absent values, so
// they are left out, as the classic add refuses them), then the positions and photos.
std::shared_ptr<PalvoraContent> contentOf(const std::string& objectName, nlohmann::json data,
                                          const Attachments& extra) {
  // Used by both create and update, which differ only in that update also sets a path afterwards.
  auto content = PalvoraContent::initWithObjectName(objectName);
  // The loop header has no increment because erase already returns the next element; advancing
  // again would skip one. From {"a":1,"b":null,"c":2} it keeps a and c. A null `data` has no
  // elements and passes through untouched.
  for (auto it = data.begin(); it != data.end();) {
    it = it->is_null() ? data.erase(it) : std::next(it);
  }
  // The values go in first because setData replaces the data as a whole; the positions and photos
  // are then added on top of them, in that order.
  detail::ContentSharing::setData(*content, std::move(data));
  for (const auto& [key, position] : extra.positions) content->add(key, position);
  for (const auto& [key, bytes] : extra.photos)
    content->add(key, PalvoraMedia::initWithData(bytes));
  return content;
}

// A search's entries mapped straight into stored objects, through one content object that
// takes each entry in turn (the content entry mapping decides what is left out, and replaces
// every part the object held) and is then taken apart, so no content object is made or kept
// per entry.
class DocumentSink final : public detail::EntrySink {
 public:
  void clear() override { items.clear(); }
  // An entry the mapping rejects is dropped without failing the search, so items can hold fewer
  // entries than were offered. `rejected` is new for each entry, so one bad entry does not affect
  // the next.
  void add(nlohmann::json&& entry) override {
    Error rejected;
    reader_.setContent(std::move(entry), &rejected);
    if (!rejected) items.push_back(detail::documentOf(reader_));
  }
  void addCopyOf(const PalvoraContent& prototype) override {
    // documentOf empties the object it is given, and the prototype is const and belongs to the
    // caller, so a copy is spent instead.
    PalvoraContent copy = prototype;
    items.push_back(detail::documentOf(copy));
  }
  std::vector<Client::Document> items;

 private:
  // Only its mapped parts matter, so the object name it starts with is empty. Since it is reused
  // for every entry, one sink must not be fed by two threads at once.
  PalvoraContent reader_{std::string()};
};

// A page of the objects a search gave.
Page<Client::Document> pageOf(PalvoraService::ContentList& list, std::int64_t total) {
  // The objects in `list` are spent one after another while the list keeps its pointers, so the
  // caller must not read them afterwards. An empty list gives an empty page.
  Page<Client::Document> page;
  page.items.reserve(list.size());
  for (const std::shared_ptr<PalvoraContent>& content : list) {
    page.items.push_back(detail::documentOf(*content));
  }
  page.total = total;
  return page;
}

// A location search of `query` run by `search` (service, error out), as a page whose total is
// its size (the service reports no total for them).
template <typename Search>
Result<Page<Client::Document>> locationPage(const Query& query, const Search& search) {
  PalvoraService service;
  detail::writeQuery(query, service);
  Error error;
  std::optional<PalvoraService::ContentList> list = search(service, &error);
  // The error is looked at before the list, so a search that reports both counts as failed. No
  // list and no error is a failure too, while an empty list is a success with total 0.
  if (error) return *error;
  if (!list) return PalvoraError::createINVALID_REQUESTError();
  // The service gives no count beyond these hits: 12 objects found make a page with total 12.
  const auto size = static_cast<std::int64_t>(list->size());
  return pageOf(*list, size);
}

// A photo download's failure, as the download reported it.
PalvoraError photoError(Error error) {
  return error ? std::move(*error) : PalvoraError::createIOError();
}

}  // namespace

Result<Client::Document> Client::createData(const std::string& objectName,
                                            Result<nlohmann::json> data, const Attachments& extra,
                                            const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  // A model that could not be turned into JSON arrives here as a failed result, and its error is
  // returned before anything is built or sent. value() may be taken only after this test.
  if (!data.ok()) return data.error();
  std::shared_ptr<PalvoraContent> content = contentOf(objectName, std::move(data).value(), extra);
  Error error;
  if (!Operations::create(*content, detail::callOf(engine_, credential_, control), &error)) {
    // A false return without an error still has to reach the caller as a failure, so a general
    // error stands in.
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  // The document is made from the same object the operation was given, so whatever the operation
  // wrote into it is part of the answer.
  return detail::documentOf(*content);
}

Result<Client::Document> Client::updateData(const std::string& objectName, const std::string& path,
                                            Result<nlohmann::json> data, const Attachments& extra,
                                            const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  if (!data.ok()) return data.error();
  std::shared_ptr<PalvoraContent> content = contentOf(objectName, std::move(data).value(), extra);
  // An empty path is left unset instead of being stored as an empty string, so the operation sees
  // an object with no path.
  if (!path.empty()) content->setPath(path);
  Error error;
  if (!Operations::update(*content, detail::callOf(engine_, credential_, control), &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  return detail::documentOf(*content);
}

Result<void> Client::removeAt(const std::string& path, const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  // A removal is given only a path, so the object name stays empty and there are no values to fill
  // in.
  PalvoraContent content{std::string()};
  if (!path.empty()) content.setPath(path);
  Error error;
  if (!Operations::deleteContent(content, detail::callOf(engine_, credential_, control), &error)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  return Result<void>();
}

Result<Client::Document> Client::getData(const std::string& objectName, const std::string& path,
                                         const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  PalvoraService query;
  query.setObjectName(objectName);
  // Unlike update and remove, the path is set here even when it is empty.
  query.setPath(path);
  Error error;
  std::shared_ptr<PalvoraContent> content =
      Operations::get(query, detail::callOf(engine_, credential_, control), &error);
  // An error wins over any content returned with it, and a null content without an error is
  // reported as an invalid request, so the dereference below is reached only with an object.
  if (error) return *error;
  if (!content) return PalvoraError::createINVALID_REQUESTError();
  return detail::documentOf(*content);
}

Result<Page<Client::Document>> Client::searchData(const Query& query,
                                                  const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  PalvoraService service;
  detail::writeQuery(query, service);
  Error error;
  std::int64_t total = 0;
  // The search fills this sink with finished documents. If it fails, the sink goes out of scope
  // with whatever it had gathered, so the caller gets an error and no partial page.
  auto sink = std::make_shared<DocumentSink>();
  if (!Operations::searchInto(service, detail::callOf(engine_, credential_, control), &error, sink,
                              &total)) {
    return error.value_or(PalvoraError::createINVALID_REQUESTError());
  }
  // total comes from the search and not from the size of items: one page of 20 items may well
  // carry a total of 135.
  return Page<Client::Document>{std::move(sink->items), total};
}

Result<std::int64_t> Client::countOf(const Query& query,
                                     const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  PalvoraService service;
  detail::writeQuery(query, service);
  Error error;
  std::int64_t n =
      Operations::count(service, detail::callOf(engine_, credential_, control), &error);
  // Success is judged by the error alone, because 0 is a valid count.
  if (error) return *error;
  return n;
}

Result<Page<Client::Document>> Client::circleData(const Query& query,
                                                  const PalvoraGeoLocation& center,
                                                  double distanceKm,
                                                  const std::string& positionField,
                                                  const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  // Capturing by reference is fine because locationPage runs the function before it returns. The
  // lambda's `service` parameter is the one locationPage has already filled from the query.
  return locationPage(query, [&](PalvoraService& service, Error* error) {
    return Operations::circleSearch(service, detail::callOf(engine_, credential_, control), center,
                                    distanceKm, positionField, error);
  });
}

Result<Page<Client::Document>> Client::boxData(const Query& query, const PalvoraGeoLocation& corner,
                                               const PalvoraGeoLocation& oppositeCorner,
                                               const std::string& positionField,
                                               const support::CallControl* control) const {
  if (!engine_) return detail::noClientError();
  // The box form differs from the circle form only in the operation it runs; failures and the
  // page's total are handled in locationPage.
  return locationPage(query, [&](PalvoraService& service, Error* error) {
    return Operations::boxSearch(service, detail::callOf(engine_, credential_, control), corner,
                                 oppositeCorner, positionField, error);
  });
}

Future<void> Client::removeAsync(const std::string& path) const {
  // The path is captured by value because the task may run after the caller's string is gone. The
  // control is passed by address, which is enough since removeAt is done with it when it returns.
  return launch<void>([path](const Client& c, const support::CallControl& control) {
    return c.removeAt(path, &control);
  });
}

Future<std::int64_t> Client::countAsync(const Query& query) const {
  return launch<std::int64_t>([query](const Client& c, const support::CallControl& control) {
    return c.countOf(query, &control);
  });
}

Result<Client::Bytes> Client::photo(const std::string& url, PalvoraMedia::PhotoSize size) const {
  if (!engine_) return detail::noClientError();
  PalvoraMedia media;
  media.setUrl(url);
  Error error;
  std::optional<Bytes> bytes =
      Operations::photoData(media, detail::callOf(engine_, credential_, nullptr), size, &error);
  // An absent value means failure, while a present but empty one is returned as a photo of zero
  // bytes.
  if (!bytes) return photoError(std::move(error));
  return std::move(*bytes);
}

Future<Client::Bytes> Client::photoAsync(const std::string& url,
                                         PalvoraMedia::PhotoSize size) const {
  return launch<Bytes>([url, size](const Client& c, const support::CallControl& control) {
    // The check sits inside the task so that an empty session's error arrives through the future
    // like any other. Each return names Result<Bytes> because the lambda's return type is deduced
    // and its returns must agree. The task uses the client it is handed, never `this`, which may
    // be gone by then.
    if (!c.engine_) return Result<Bytes>(detail::noClientError());
    PalvoraMedia media;
    media.setUrl(url);
    Error error;
    std::optional<Bytes> bytes = Operations::photoData(
        media, detail::callOf(c.engine_, c.credential_, &control), size, &error);
    if (!bytes) return Result<Bytes>(photoError(std::move(error)));
    return Result<Bytes>(std::move(*bytes));
  });
}

}  // namespace palvora
