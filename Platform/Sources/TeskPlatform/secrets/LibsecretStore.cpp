/*
 * Keeps generic secrets in the Secret Service's default collection through libsecret, and reaches
 * items by their D-Bus paths. Each public call holds the object's mutex for its whole run, takes
 * libsecret's shared service connection, resolves the "default" alias and checks that collection's
 * Locked property, and only then searches, reads, creates or deletes items in that collection.
 * Every failure throws SecretStoreUnavailable. Bus and service errors also drop the shared
 * connection, while a missing or locked keyring leaves it in place. The unique_ptr deleters below
 * release each GLib object on every path, including when a call throws.
 */
#include "TeskPlatform/secrets/LibsecretStore.hpp"

// The item-path calls below are marked unstable by libsecret but have not changed since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace tesk::platform {

namespace {

constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kBinaryContentType = "application/octet-stream";

// Owns the GError that a libsecret or GDBus call fills in and frees it at scope exit. message()
// appends the error's own text to the caller's phrase, or returns the phrase alone when there is
// no error.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  std::string message(const char* what) const {
    std::string text = what;
    if (error && error->message) text += std::string(": ") + error->message;
    return text;
  }
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Text = std::unique_ptr<gchar, GFree>;
using Table = std::unique_ptr<GHashTable, HashUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A failure of the bus or the service drops libsecret's shared connection, so the next call
// connects afresh (the keyring daemon may have been restarted meanwhile).
[[noreturn]] void fail(const std::string& why, bool dropConnection) {
  // Done before throwing, so the next connect() asks libsecret for a new connection instead of
  // reusing one that just failed.
  if (dropConnection) secret_service_disconnect();
  throw SecretStoreUnavailable(why);
}

ServicePtr connect() {
  ErrorSlot slot;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &slot.error);
  // With no session bus or no Secret Service there is no proxy, so the call ends here with the
  // connection dropped.
  if (!service) fail(slot.message("no Secret Service on the session bus"), true);
  return ServicePtr(service);
}

// The D-Bus path of the unlocked collection behind the "default" alias.
std::string unlockedDefaultCollection(SecretService* service) {
  ErrorSlot slot;
  Text path(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &slot.error));
  // An error is checked separately from the result, because a null path with no error only means
  // that the alias is not set.
  if (slot.error) fail(slot.message("reading the default keyring failed"), true);
  // The Secret Service answers "/" for an alias that names no collection. That counts as no
  // keyring and keeps the connection, because the bus itself worked.
  if (!path || std::string_view(path.get()) == "/") fail("no default keyring", false);

  // SecretService is a GDBusProxy, so its connection and bus name are used to call the
  // collection's path directly.
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  // Reads the Locked property with a plain Properties.Get, which never prompts or unlocks, instead
  // of going through a libsecret collection object.
  Variant reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.get(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &slot.error));
  if (!reply) fail(slot.message("reading the keyring's lock state failed"), true);
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant lockedValue(inner);
  // A value that is not a boolean is treated like a locked keyring, so the call refuses instead of
  // touching items whose state is unknown.
  if (!g_variant_is_of_type(lockedValue.get(), G_VARIANT_TYPE_BOOLEAN) ||
      g_variant_get_boolean(lockedValue.get())) {
    fail("the default keyring is locked", false);
  }
  return path.get();
}

}  // namespace

struct LibsecretStore::Impl {
  // Builds a two-attribute schema whose list ends with the nullptr-named entry. The schema's name
  // borrows the string's buffer, so it is valid only while `name` (here schemaName_) lives. With
  // no flags set, libsecret also matches the schema name stored as xdg:schema, which write()
  // stores for that reason.
  static SecretSchema schema(const std::string& name) {
    SecretSchema schema{};
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }

  // The matching items of the default collection only, so reads, writes and deletions all see
  // the same items.
  static std::vector<std::string> search(SecretService* service, const std::string& collection,
                                         const SecretSchema& schema, const std::string& serviceName,
                                         const std::string& account) {
    ErrorSlot slot;
    std::unique_ptr<SecretCollection, ObjectUnref> proxy(secret_collection_new_for_dbus_path_sync(
        service, collection.c_str(), SECRET_COLLECTION_NONE, nullptr, &slot.error));
    if (!proxy) fail(slot.message("opening the default keyring failed"), true);
    // The table has no destroy functions: its keys are the constant names and its values borrow
    // the caller's strings, which outlive the search.
    Table attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute),
                        const_cast<char*>(serviceName.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccountAttribute),
                        const_cast<char*>(account.c_str()));
    Strv paths(secret_collection_search_for_dbus_paths_sync(proxy.get(), &schema, attributes.get(),
                                                            nullptr, &slot.error));
    if (slot.error) fail(slot.message("searching the keyring failed"), true);
    std::vector<std::string> matches;
    // A null result with no error means nothing matched and yields an empty vector.
    for (gchar** p = paths.get(); p && *p; ++p) matches.emplace_back(*p);
    return matches;
  }
};

LibsecretStore::LibsecretStore(std::string schemaName) : schemaName_(std::move(schemaName)) {}

LibsecretStore::~LibsecretStore() = default;

std::optional<SecretBytes> LibsecretStore::read(const std::string& service,
                                                const std::string& account) {
  // The lock covers the whole sequence of D-Bus calls, so a concurrent write or remove cannot run
  // between the search and the read.
  std::lock_guard lock(mutex_);
  const SecretSchema schema = Impl::schema(schemaName_);
  auto connection = connect();
  const std::string collection = unlockedDefaultCollection(connection.get());
  const auto matches = Impl::search(connection.get(), collection, schema, service, account);
  // When several items match, only the first path returned is read.
  if (matches.empty()) return std::nullopt;
  ErrorSlot slot;
  Value value(secret_service_get_secret_for_dbus_path_sync(
      connection.get(), matches.front().c_str(), nullptr, &slot.error));
  if (!value) fail(slot.message("reading the item's secret failed"), true);
  gsize length = 0;
  // The returned pointer belongs to `value`, so the bytes are copied into SecretBytes before
  // `value` is released at return. A zero length gives an empty SecretBytes.
  const gchar* data = secret_value_get(value.get(), &length);
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                   static_cast<std::size_t>(length)));
}

void LibsecretStore::write(const std::string& service, const std::string& account,
                           std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto connection = connect();
  const std::string collection = unlockedDefaultCollection(connection.get());

  // The table owns its values: each inserted GVariant is ref-sunk so that the table holds the only
  // reference, and the table unrefs them when it is destroyed. The keys are string literals and
  // are not freed.
  Table properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                         reinterpret_cast<GDestroyNotify>(g_variant_unref)));
  // The label is only for display, for example service "vpn" and account "alice" give "vpn alice".
  // Items are found by their attributes, not their label.
  const std::string label = service + " " + account;
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  // The schema's name is kept as libsecret's own searches expect it.
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaName_.c_str());
  g_variant_builder_add(&builder, "{ss}", kServiceAttribute, service.c_str());
  g_variant_builder_add(&builder, "{ss}", kAccountAttribute, account.c_str());
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&builder)));

  // Gives libsecret a valid pointer even for zero bytes. The length passed stays 0, so nothing is
  // read from it.
  static const gchar empty[1] = {0};
  Value value(secret_value_new(data.empty() ? empty : reinterpret_cast<const gchar*>(data.data()),
                               static_cast<gssize>(data.size()), kBinaryContentType));
  ErrorSlot slot;
  // With SECRET_ITEM_CREATE_REPLACE an existing item with the same attributes is replaced instead
  // of being duplicated. The returned path is only used to tell success from failure and is freed
  // through Text.
  Text item(secret_service_create_item_dbus_path_sync(
      connection.get(), collection.c_str(), properties.get(), value.get(),
      SECRET_ITEM_CREATE_REPLACE, nullptr, &slot.error));
  if (!item) fail(slot.message("storing the item failed"), true);
}

bool LibsecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  const SecretSchema schema = Impl::schema(schemaName_);
  auto connection = connect();
  const std::string collection = unlockedDefaultCollection(connection.get());
  const auto matches = Impl::search(connection.get(), collection, schema, service, account);
  // Deletes every match in order. The first failed deletion throws, and any later matches stay in
  // place.
  for (const auto& path : matches) {
    ErrorSlot slot;
    if (!secret_service_delete_item_dbus_path_sync(connection.get(), path.c_str(), nullptr,
                                                   &slot.error)) {
      fail(slot.message("deleting the item failed"), true);
    }
  }
  return !matches.empty();
}

}  // namespace tesk::platform
