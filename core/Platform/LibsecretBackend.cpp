/*
 * Stores, reads and deletes secrets through the desktop's Secret Service, using libsecret for the
 * session, search and encoding and plain D-Bus calls for the rest. Each public operation takes
 * mutex_, gets the service proxy, works on item or collection paths and turns a GError into a
 * Status. note() passes that status through and logs only when the backend starts or stops
 * failing. Prompts offered while storing or removing are dismissed; requestUnlock() is the one
 * place that shows one.
 */
#include "Platform/LibsecretBackend.h"

// Must come before the include: libsecret requires it for its unstable API, which the D-Bus path
// functions used below belong to.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Support/Log.h"

namespace zr {

namespace {

// Items match by these two attributes alone, whoever stored them.
const SecretSchema itemSchema = {
    "com.aldermoor.zrremote.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";
// Applies to requests made through call(), 25 seconds each, with the backend's mutex held
// meanwhile. A timeout raised by GIO is in the G_IO_ERROR domain, so meansUnavailable() counts it
// as no answer.
constexpr int callTimeoutMs = 25'000;

const Log libsecretBackendLog("vault.secretservice");

// The deleters here need no null checks, because unique_ptr skips its deleter when it holds null.
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// Frees the strings as well as the array that holds them.
struct GStrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using StringPtr = std::unique_ptr<gchar, GFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Errors that mean nobody answers for the Secret Service (as opposed to a refusal).
bool meansUnavailable(const GError* error)
{
    // No error at all is not proof of an absent service, so statusOf(nullptr) gives failed.
    // store() relies on this when there is simply no default collection.
    if (error == nullptr) {
        return false;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            return true;
        // Something did answer here, for example with access denied, so the caller sees failed
        // rather than unavailable.
        default:
            return false;
        }
    }
    // Transport failures: no bus, a closed connection, a bus address that leads nowhere.
    return error->domain == G_IO_ERROR;
}

SecretBackend::Status statusOf(const GError* error)
{
    return meansUnavailable(error) ? SecretBackend::Status::unavailable : SecretBackend::Status::failed;
}

// The shared service proxy with an open session, or the error that kept it from us.
ServicePtr connectService(ErrorPtr& failure)
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // Resetting even with null clears the error of an earlier step, so `failure` describes the
    // latest call. The other helpers that take `failure` follow the same pattern.
    failure.reset(error);
    return ServicePtr(service);
}

HashTablePtr attributesFor(const std::string& service, const std::string& account)
{
    // The table has no destroy functions and only borrows the strings, so `service` and `account`
    // must outlive it unchanged. The const_casts are there because GLib takes untyped mutable
    // pointers.
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

GDBusConnection* connectionOf(SecretService* service)
{
    // The cast holds because SecretService derives from GDBusProxy, and GObject places the parent
    // at the start of the instance. The connection is borrowed from the proxy and must not be
    // unreferenced.
    return g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service));
}

const char* busNameOf(SecretService* service)
{
    return g_dbus_proxy_get_name(reinterpret_cast<GDBusProxy*>(service));
}

// Calls a method; the reply, or nothing with `failure` set.
VariantPtr call(SecretService* service, const char* path, const char* interface, const char* method,
    GVariant* parameters, const GVariantType* replyType, ErrorPtr& failure)
{
    GError* error = nullptr;
    // A floating `parameters` value is consumed by this call, so callers pass a fresh
    // g_variant_new() and do not free it. A reply of another type than `replyType` is turned into
    // an error, which lets callers unpack a reply without checking its shape; a null type accepts
    // any reply. The flag keeps the call from starting a service that is not running.
    GVariant* reply = g_dbus_connection_call_sync(connectionOf(service), busNameOf(service), path, interface, method,
        parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, &error);
    failure.reset(error);
    return VariantPtr(reply);
}

// A prompt path other than "/" means the service wants to ask the user: we never let it.
bool refusePrompt(SecretService* service, const char* promptPath)
{
    if (promptPath == nullptr || std::string_view(promptPath) == "/") {
        return false;
    }
    ErrorPtr ignored;
    // The outcome of Dismiss does not matter: the caller reports the operation as not done either
    // way.
    call(service, promptPath, promptInterface, "Dismiss", nullptr, nullptr, ignored);
    return true;
}

// The unlocked items of the account, or nothing with `failure` set. `lockedCount` tells how
// many matching items are locked (and so out of reach without a prompt).
std::optional<std::vector<std::string>> unlockedItems(SecretService* service, const std::string& serviceName,
    const std::string& account, ErrorPtr& failure, std::size_t* lockedCount = nullptr)
{
    const auto attributes = attributesFor(serviceName, account);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    const gboolean ok = secret_service_search_for_dbus_paths_sync(
        service, &itemSchema, attributes.get(), nullptr, &unlocked, &locked, &error);
    // Both arrays get an owner before the result is checked, so they are freed on the failure path
    // too.
    const StrvPtr unlockedOwner(unlocked);
    const StrvPtr lockedOwner(locked);
    failure.reset(error);
    if (!ok) {
        return std::nullopt;
    }
    // The paths are copied because the arrays are freed on return.
    std::vector<std::string> paths;
    for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) {
        paths.emplace_back(*path);
    }
    // Written only after a successful search; on failure the caller's value stays as it was.
    if (lockedCount != nullptr) {
        *lockedCount = locked != nullptr ? g_strv_length(locked) : 0;
    }
    return paths;
}

// The default collection's path: empty when there is none, nothing (with `failure` set) when
// the service did not say.
std::optional<std::string> defaultCollection(SecretService* service, ErrorPtr& failure)
{
    GError* error = nullptr;
    const StringPtr path(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error));
    failure.reset(error);
    if (failure) {
        return std::nullopt;
    }
    // A missing alias can show as null or as "/". Both become an empty string, which keeps "there
    // is none" apart from the nullopt of a failed query.
    if (!path || std::string_view(path.get()) == "/") {
        return std::string();
    }
    return std::string(path.get());
}

// Whether the collection is locked; nothing (with `failure` set) when the service did not say.
std::optional<bool> collectionLocked(SecretService* service, const std::string& path, ErrorPtr& failure)
{
    // Asks the service itself, so the answer is the current state and not a property cached in a
    // proxy.
    const auto reply = call(service, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", collectionInterface, "Locked"), G_VARIANT_TYPE("(v)"), failure);
    if (!reply) {
        return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    // Unpacking "v" hands over a new reference, which this owner releases.
    const VariantPtr value(boxed);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        // `failure` is empty in this case, since the call itself succeeded. Callers therefore
        // choose their own default with value_or().
        return std::nullopt;
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

// Whether the default collection exists and is locked (a lookup that found nothing may then
// simply not have seen the item).
bool defaultCollectionLocked(SecretService* service)
{
    ErrorPtr ignored;
    const auto path = defaultCollection(service, ignored);
    // An unanswered query counts as not locked, so a lookup reports locked only when the service
    // confirmed it.
    if (!path || path->empty()) {
        return false;
    }
    return collectionLocked(service, *path, ignored).value_or(false);
}

// The service's own words for a failure, else `otherwise`.
std::string describe(const GError* error, const char* otherwise)
{
    return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(otherwise);
}

} // namespace

std::shared_ptr<LibsecretBackend> LibsecretBackend::shared()
{
    // The heap-allocated pointer is never deleted, so the backend outlives static destruction and
    // remains usable by code that runs late in process exit. Initialising a local static is
    // thread-safe.
    static const auto* backend = new std::shared_ptr<LibsecretBackend>(std::make_shared<LibsecretBackend>());
    return *backend;
}

// Returns `status` unchanged so that callers can report and return in one expression. They hold
// mutex_, which keeps failing_ consistent. The results failed, failed, ok, failed log a warning,
// nothing, a recovery line and a new warning; a different reason during the same failing stretch
// is not logged. A locked keyring counts as failing as well.
SecretBackend::Status LibsecretBackend::note(Status status, const char* operation, const std::string& why)
{
    if (status == Status::ok) {
        if (failing_) {
            failing_ = false;
            libsecretBackendLog.info("the Secret Service answers again");
        }
        return status;
    }
    if (!failing_) {
        // Said once until the service works again: callers retry at every access.
        failing_ = true;
        libsecretBackendLog.warning(
            operation, ": ", status == Status::unavailable ? "no Secret Service answers: " : "", why);
    }
    return status;
}

SecretBackend::Lookup LibsecretBackend::lookup(const std::string& service, const std::string& account)
{
    MutexLock lock(mutex_);
    ErrorPtr failure;
    const auto secretService = connectService(failure);
    if (!secretService) {
        return {.status = note(Status::unavailable, "reading a secret", describe(failure.get(), "no connection"))};
    }
    std::size_t lockedCount = 0;
    const auto paths = unlockedItems(secretService.get(), service, account, failure, &lockedCount);
    if (!paths) {
        return {.status = note(statusOf(failure.get()), "reading a secret", describe(failure.get(), "search failed"))};
    }
    // Several items can match the same attributes; the first one whose secret can be read wins.
    for (const auto& path : *paths) {
        GError* error = nullptr;
        const ValuePtr value(
            secret_service_get_secret_for_dbus_path_sync(secretService.get(), path.c_str(), nullptr, &error));
        failure.reset(error);
        if (!value) {
            // With the service gone the remaining paths would fail too, so the loop ends here
            // instead of trying each one.
            if (meansUnavailable(failure.get())) {
                return {.status = note(Status::unavailable, "reading a secret", describe(failure.get(), ""))};
            }
            continue; // locked meanwhile, or gone: try the next one
        }
        // The explicit length keeps secrets that contain zero bytes whole. The bytes are copied
        // into the result before `value` releases them.
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return {.status = note(Status::ok, "", ""), .secret = Bytes(bytes, bytes + length)};
    }
    // Reached when no unlocked item gave a secret. A locked match settles it at once; otherwise
    // the default collection is asked, which costs further round trips.
    if (lockedCount > 0 || defaultCollectionLocked(secretService.get())) {
        // The item is there, or may be: it is out of reach, not missing.
        return {.status = note(Status::locked, "reading a secret", "its collection is locked")};
    }
    // Skips note(), so a missing item neither logs a warning nor changes failing_.
    return {.status = Status::failed}; // no such item: nothing went wrong
}

SecretBackend::Status LibsecretBackend::store(const std::string& service, const std::string& account, ByteView secret)
{
    constexpr const char* operation = "storing a secret";
    MutexLock lock(mutex_);
    ErrorPtr failure;
    const auto secretService = connectService(failure);
    if (!secretService) {
        return note(Status::unavailable, operation, describe(failure.get(), "no connection"));
    }
    // Creating a default collection would prompt for its password: without one we refuse.
    const auto collection = defaultCollection(secretService.get(), failure);
    // Two cases meet here. A failed query has `failure` set and is classified by it; an empty path
    // has no error, so it becomes failed with the text below.
    if (!collection || collection->empty()) {
        return note(statusOf(failure.get()), operation,
            describe(failure.get(), "there is no default collection (making one would prompt)"));
    }
    // An unknown lock state is treated as unlocked: CreateItem is then tried, and a collection
    // that is locked after all shows up as a prompt, which is refused below.
    if (collectionLocked(secretService.get(), *collection, failure).value_or(false)) {
        return note(Status::locked, operation, "the default collection is locked");
    }

    // The size is passed explicitly because the secret is arbitrary bytes, not a terminated
    // string.
    const ValuePtr value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
    // Encoding depends on the session that connectService() asked for. It is checked before the
    // builders are set up, so this early return leaves no builder to clear.
    GVariant* encoded = secret_service_encode_dbus_secret(secretService.get(), value.get());
    if (encoded == nullptr) {
        return note(Status::failed, operation, "the secret could not be encoded for the session");
    }
    // These names and values must match those in itemSchema and attributesFor(), or later searches
    // would not find the item.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The label is only for display in keyring managers; searches go by the attributes.
    const std::string label = "Zorvane: " + account;
    g_variant_builder_add(
        &properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(
        &properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attributes));

    // Replace: an existing item with the same attributes takes the new secret.
    GVariant* parameters = g_variant_new("(a{sv}@(oayays)b)", &properties, encoded, TRUE);
    const auto reply = call(secretService.get(), collection->c_str(), collectionInterface, "CreateItem", parameters,
        G_VARIANT_TYPE("(oo)"), failure);
    if (!reply) {
        return note(statusOf(failure.get()), operation, describe(failure.get(), "the item was not created"));
    }
    const gchar* itemPath = nullptr;
    const gchar* promptPath = nullptr;
    // "&o" yields pointers into `reply`, valid only while it lives.
    g_variant_get(reply.get(), "(&o&o)", &itemPath, &promptPath);
    // Tested before the item path: when a prompt is needed the item path is "/", and the other
    // order would report failed instead of locked.
    if (refusePrompt(secretService.get(), promptPath)) {
        return note(Status::locked, operation, "the service asked for a prompt (locked meanwhile?), refused");
    }
    if (itemPath == nullptr || std::string_view(itemPath) == "/") {
        return note(Status::failed, operation, "the service created no item");
    }
    return note(Status::ok, operation, "");
}

SecretBackend::Status LibsecretBackend::remove(const std::string& service, const std::string& account)
{
    constexpr const char* operation = "removing a secret";
    MutexLock lock(mutex_);
    ErrorPtr failure;
    const auto secretService = connectService(failure);
    if (!secretService) {
        return note(Status::unavailable, operation, describe(failure.get(), "no connection"));
    }
    std::size_t lockedCount = 0;
    const auto paths = unlockedItems(secretService.get(), service, account, failure, &lockedCount);
    if (!paths) {
        return note(statusOf(failure.get()), operation, describe(failure.get(), "search failed"));
    }
    // With no matching item this stays ok, so removing something that does not exist succeeds.
    Status result = Status::ok;
    std::string why;
    // Unlocked matches are still deleted below. With one locked and two unlocked items, both
    // unlocked ones go and the result is locked.
    if (lockedCount > 0) {
        // Deleting a locked item would prompt: it stays until its collection is unlocked.
        result = Status::locked;
        why = "its collection is locked";
    }
    for (const auto& path : *paths) {
        const auto reply
            = call(secretService.get(), path.c_str(), itemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)"), failure);
        if (!reply) {
            // Overrides an earlier result, including locked, while a later successful deletion
            // does not reset it. The status returned is thus that of the last problem met.
            result = statusOf(failure.get());
            why = describe(failure.get(), "the item was not deleted");
            // One failed deletion does not stop the others from being tried.
            continue;
        }
        const gchar* promptPath = nullptr;
        g_variant_get(reply.get(), "(&o)", &promptPath);
        if (refusePrompt(secretService.get(), promptPath)) {
            result = Status::failed;
            why = "the service asked for a prompt, refused";
        }
    }
    return note(result, operation, why);
}

SecretBackend::Status LibsecretBackend::requestUnlock()
{
    constexpr const char* operation = "asking to unlock the keyring";
    MutexLock lock(mutex_);
    ErrorPtr failure;
    const auto secretService = connectService(failure);
    if (!secretService) {
        return note(Status::unavailable, operation, describe(failure.get(), "no connection"));
    }
    const auto collection = defaultCollection(secretService.get(), failure);
    if (!collection) {
        return note(statusOf(failure.get()), operation, describe(failure.get(), "no default collection"));
    }
    // Without a default collection there is nothing to unlock, which counts as ok. An unknown lock
    // state is taken as locked here, the opposite of store(), so the unlock is still attempted.
    if (collection->empty() || !collectionLocked(secretService.get(), *collection, failure).value_or(true)) {
        return Status::ok;
    }
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", collection->c_str());
    const auto reply = call(secretService.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
        g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), failure);
    if (!reply) {
        return note(statusOf(failure.get()), operation, describe(failure.get(), "the service refused"));
    }
    const gchar* promptPath = nullptr;
    GVariantIter* unlocked = nullptr;
    g_variant_get(reply.get(), "(ao&o)", &unlocked, &promptPath);
    // Only one object was requested, so a non-empty list means the collection was unlocked without
    // a prompt.
    const bool unlockedNow = g_variant_iter_n_children(unlocked) > 0;
    g_variant_iter_free(unlocked);
    if (unlockedNow) {
        return Status::ok;
    }
    // Neither unlocked nor offering a prompt: the collection stays locked and there is nothing to
    // show.
    if (promptPath == nullptr || std::string_view(promptPath) == "/") {
        return Status::locked;
    }
    // The keyring's own password dialog: Prompt returns at once, and the user answers it in
    // their own time (the collection's Locked property tells when they did).
    call(secretService.get(), promptPath, promptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, failure);
    // call() has just replaced `failure`, so it speaks for Prompt alone. Both outcomes are logged
    // directly, since note() would stay silent during a failing stretch.
    if (failure) {
        libsecretBackendLog.warning(operation, ": the prompt did not show: ", describe(failure.get(), ""));
    } else {
        libsecretBackendLog.info(operation, ": the keyring's prompt is up");
    }
    // Locked even when the prompt is showing, because the user has not answered yet; a caller has
    // to try again later to see the change.
    return Status::locked;
}

} // namespace zr
