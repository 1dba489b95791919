/*
 * Checks where KeychainStore puts a secret and where it finds it again among three places: the
 * Secret Service (played by a fake backend), a file in a private vault folder, and the memory of
 * the process. Tests set the backend's mode, act through a store, then inspect the backend's
 * items, the vault files and the audit events directly. A second store built on the same fixture
 * stands for the next program start, since backend and vault carry over but memory does not. Audit
 * events become visible after the manual main queue has run, so auditEvents() has to be called
 * before events are read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "Security/AuditLogger.h"
#include "Security/KeychainStore.h"
#include "Support/AtomicFile.h"
#include "Support/StoreFile.h"
#include "support/FakeSecretBackend.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using test::FakeSecretBackend;

const std::string keychainService = "com.aldermoor.zrremote";
const std::string account = "device.ed25519.private";

// Member order matters: vault is built from dir and audit from mainQueue, so those must be
// declared first. The vault folder does not exist yet at this point; a store or writeVaultFile()
// creates it, and one test relies on its absence to show that nothing was written.
struct KeychainFixture {
    test::TempDir dir;
    std::filesystem::path vault = dir / "ZRRemote/vault";
    std::shared_ptr<FakeSecretBackend> backend = std::make_shared<FakeSecretBackend>();
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<SecurityAuditLogger> audit = SecurityAuditLogger::create(mainQueue, std::nullopt);

    // Stores made from one fixture share the backend, the vault and the logger but not their
    // in-memory secrets. Calling this twice is how the tests play a restart.
    std::shared_ptr<KeychainStore> makeStore()
    {
        auto store = std::make_shared<KeychainStore>(keychainService, backend, vault);
        store->setAuditLogger(audit);
        return store;
    }
    std::filesystem::path vaultFile(const std::string& name = account) const
    {
        return vault / KeychainStore::vaultFileName(name);
    }
    // Plants a vault file without going through a store, so tests control its content and
    // permission bits. The ASSERTs need a void function, and a failing one leaves only this
    // helper: the calling test carries on.
    void writeVaultFile(const Bytes& contents, mode_t mode = 0600, const std::string& name = account)
    {
        ASSERT_TRUE(createDirectories(vault, 0700));
        ASSERT_TRUE(writeFileAtomically(vaultFile(name), contents, mode));
    }
    // Runs the queued deliveries before counting. The count is cumulative over the fixture's life,
    // so an unchanged value between two calls means nothing new was reported.
    std::size_t auditEvents()
    {
        mainQueue->runPending();
        return audit->events().size();
    }
};

// Masks off the file type bits, so a regular file with st_mode 0100600 gives 0600. stat() follows
// symbolic links; if it fails, the expectation is recorded and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(KeychainStore, LoadTakesTheServiceThenTheVaultThenMemory)
{
    // Three different values, so the loaded bytes tell which source answered.
    const Bytes fromService{1}, fromVault{2}, fromMemory{3};
    struct Case {
        const char* name;
        bool serviceItem, vaultFile, memoryCopy;
        FakeSecretBackend::Mode mode;
        std::optional<Bytes> expected;
    };
    using Mode = FakeSecretBackend::Mode;
    // Two rows separate modes that look alike. Refusing lets the load fall through to the vault,
    // while locked yields nothing even though a vault copy exists, because the service may hold a
    // different secret that cannot be seen yet. In the last row the backend does hold the item,
    // but in absent mode it is out of reach, so the vault answers.
    const Case cases[] = {
        {"all three", true, true, true, Mode::answering, fromService},
        {"vault before memory", false, true, true, Mode::answering, fromVault},
        {"memory last", false, false, true, Mode::answering, fromMemory},
        {"nothing anywhere", false, false, false, Mode::answering, std::nullopt},
        {"refused item counts as absent", false, true, false, Mode::refusing, fromVault},
        {"a locked service is not an absent one", true, true, false, Mode::locked, std::nullopt},
        {"no service answers", true, true, true, Mode::absent, fromVault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainFixture f;
        auto store = f.makeStore();
        if (c.memoryCopy) {
            // Refused by the keychainService and with its vault copy gone, the secret is in memory only.
            f.backend->mode = Mode::refusing;
            // This must come before the vault file is planted, as the save writes to the same path
            // and the next line deletes it. The store that saved also has to do the load, since
            // the memory copy belongs to that instance.
            store->save(fromMemory, account);
            std::filesystem::remove(f.vaultFile());
        }
        if (c.vaultFile) {
            f.writeVaultFile(fromVault);
        }
        if (c.serviceItem) {
            f.backend->items[{keychainService, account}] = fromService;
        }
        // Set last, because preparing the memory copy above needs its own mode.
        f.backend->mode = c.mode;
        EXPECT_EQ(store->load(account), c.expected);
    }
}

TEST(KeychainStore, WithoutASecretServiceSecretsGoToThePrivateVaultAndOneWarningIsLogged)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    auto store = f.makeStore();
    const Bytes key(32, 0xAB);

    EXPECT_TRUE(store->save(key, account));
    // A second secret goes to the vault as well, yet a single event is expected below: the warning
    // is raised once per store, not once per save.
    EXPECT_TRUE(store->save(Bytes{7}, "device.unattended.salt"));

    EXPECT_EQ(modeOf(f.vault), 0700);
    EXPECT_EQ(modeOf(f.vaultFile()), 0600);
    EXPECT_EQ(readFile(f.vault / ".device.ed25519.private.bin"), key);
    ASSERT_EQ(f.auditEvents(), 1u);
    EXPECT_EQ(f.audit->events()[0].severity, SecurityAuditEvent::Severity::warning);
    EXPECT_EQ(f.audit->events()[0].category, "security");

    // The next start finds the same identity.
    auto nextStart = f.makeStore();
    EXPECT_EQ(nextStart->load(account), key);

    nextStart->remove(account);
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    EXPECT_EQ(nextStart->load(account), std::nullopt);
}

TEST(KeychainStore, AWarningRaisedBeforeTheLoggerIsSetArrivesWhenItIsSet)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    // Built by hand because makeStore() would attach the logger straight away. The store has to
    // hold the warning until setAuditLogger() is called, and the later save must not raise it
    // again.
    KeychainStore store(keychainService, f.backend, f.vault);
    store.save(Bytes{1}, account);
    EXPECT_EQ(f.auditEvents(), 0u);
    store.setAuditLogger(f.audit);
    EXPECT_EQ(f.auditEvents(), 1u);
    store.save(Bytes{2}, account);
    EXPECT_EQ(f.auditEvents(), 1u);
}

TEST(KeychainStore, AVaultWidenedFolderIsMadePrivateAgain)
{
    KeychainFixture f;
    ASSERT_TRUE(createDirectories(f.vault, 0755));
    f.backend->mode = FakeSecretBackend::Mode::absent;
    f.makeStore()->save(Bytes{1}, account);
    EXPECT_EQ(modeOf(f.vault), 0700);
}

// A vault file is used only when group and others have no permission bits at all, so 0600 and 0400
// pass. Write access alone disqualifies it too (0620, 0602), since another user could then have
// replaced the secret.
TEST(KeychainStore, VaultFilesOthersCouldReadOrWriteAreIgnored)
{
    struct Case {
        mode_t mode;
        bool used;
    };
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0644, false}, Case{0640, false}, Case{0620, false},
             Case{0602, false}, Case{0666, false}}) {
        // The trace prints the mode in decimal: 0644 shows up as 420.
        SCOPED_TRACE(c.mode);
        KeychainFixture f;
        f.writeVaultFile(Bytes{9}, c.mode);
        EXPECT_EQ(f.makeStore()->load(account).has_value(), c.used);
    }

    KeychainFixture f;
    f.writeVaultFile(Bytes{9}, 0600, "elsewhere");
    // The link's target is a regular 0600 file that would be accepted under its own name, so being
    // a link is the sole reason for the refusal.
    std::filesystem::create_symlink(f.vaultFile("elsewhere"), f.vaultFile());
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt);
}

TEST(KeychainStore, AServiceWithoutADefaultCollectionIsTreatedLikeAnAbsentOne)
{
    {
        KeychainFixture f;
        f.backend->mode = FakeSecretBackend::Mode::refusing;
        auto store = f.makeStore();
        EXPECT_TRUE(store->save(Bytes{5}, account));
        EXPECT_TRUE(store->save(Bytes{6}, "device.unattended.salt"));
        EXPECT_EQ(store->load(account), Bytes{5});
        EXPECT_EQ(modeOf(f.vaultFile()), 0600);
        ASSERT_EQ(f.auditEvents(), 1u);
        EXPECT_EQ(f.audit->events()[0].severity, SecurityAuditEvent::Severity::warning);
        EXPECT_NE(f.audit->events()[0].message.find("no default keyring"), std::string::npos);
        // The next start, still with the same keychainService, finds the same secret.
        EXPECT_EQ(f.makeStore()->load(account), Bytes{5});
        // keep() tells where the secret ended up, which the plain success of save() does not.
        EXPECT_EQ(store->keep(Bytes{7}, account), KeychainStore::Persistence::vault);
    }
}

// Loading is what moves the secret. With the service refusing, a load leaves the vault file alone;
// with it answering, the same call writes the item to the service and deletes the file, so one
// copy remains.
TEST(KeychainStore, AVaultSecretMovesIntoTheSecretServiceOnceItAcceptsWrites)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::refusing;
    f.makeStore()->save(Bytes{8}, account);
    ASSERT_TRUE(std::filesystem::exists(f.vaultFile()));

    // Still without a default collection at the next start: the vault answers and stays.
    EXPECT_EQ(f.makeStore()->load(account), Bytes{8});
    EXPECT_TRUE(std::filesystem::exists(f.vaultFile()));

    f.backend->mode = FakeSecretBackend::Mode::answering;
    auto unlocked = f.makeStore();
    EXPECT_EQ(unlocked->load(account), Bytes{8});
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((f.backend->items[{keychainService, account}]), Bytes{8});
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    EXPECT_EQ(unlocked->find(account)->keptIn, KeychainStore::Persistence::secretService);
}

// While the keyring is locked, what this process saves or removes waits in memory (never in
// the vault) and reaches the keyring at the first access once it is unlocked.
TEST(KeychainStore, WhatChangesWhileTheKeyringIsLockedReachesItOnceUnlocked)
{
    KeychainFixture f;
    f.backend->items[{keychainService, account}] = Bytes{1};
    f.backend->mode = FakeSecretBackend::Mode::locked;
    auto store = f.makeStore();
    // With the keyring locked, the store cannot know whether an account it has not touched exists,
    // so it reports locked rather than absent.
    EXPECT_TRUE(store->lookup("device.unattended.pbkdf2").locked);
    EXPECT_EQ(store->keep(Bytes{2}, "device.unattended.salt"), KeychainStore::Persistence::processOnly);
    store->remove(account);
    EXPECT_EQ(store->load("device.unattended.salt"), Bytes{2});
    // The removal was made by this process, so the answer is known despite the lock: the account
    // is gone and the lookup is not marked locked.
    EXPECT_EQ(store->lookup(account).found, std::nullopt);
    EXPECT_FALSE(store->lookup(account).locked);
    EXPECT_FALSE(std::filesystem::exists(f.vault));
    EXPECT_EQ(f.auditEvents(), 0u);

    f.backend->mode = FakeSecretBackend::Mode::answering;
    // Asking for an unrelated account is enough to trigger the pending writes and removals, which
    // the next two checks look for in the backend.
    EXPECT_EQ(store->load("device.unattended.pbkdf2"), std::nullopt);
    EXPECT_EQ((f.backend->items[{keychainService, "device.unattended.salt"}]), Bytes{2});
    // count() is used because operator[] would insert the missing item.
    EXPECT_EQ(f.backend->items.count({keychainService, account}), 0u);
}

// A secret in both stores (a vault copy from a start without a keyring) settles where the
// Secret Service keeps it, the same at every start.
TEST(KeychainStore, ASecretInBothStoresSettlesInTheSecretService)
{
    KeychainFixture f;
    f.backend->items[{keychainService, account}] = Bytes{1};
    f.writeVaultFile(Bytes{2});
    EXPECT_EQ(f.makeStore()->load(account), Bytes{1});
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    f.backend->mode = FakeSecretBackend::Mode::absent;
    // The differing vault copy was deleted at the earlier load, so it cannot surface as a stale
    // secret once the service is away.
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt);
}

// The vault folder cannot be made: the secret lives only as long as the process, and the
// audit log and the logger say so instead of claiming the vault keeps it.
TEST(KeychainStore, AVaultThatCannotBeWrittenIsReportedAsAFailure)
{
    const struct {
        const char* name;
        std::function<void(KeychainFixture&)> spoil;
        const char* reason;
    } cases[] = {
        {"data folder is a plain file",
            [](KeychainFixture& f) {
                // With a plain file where the parent folder belongs, the vault folder below it
                // cannot be created.
                ASSERT_TRUE(writeFileAtomically(f.vault.parent_path(), asBytes("not a folder")));
            },
            "is not a folder"},
        {"vault is a symbolic link",
            [](KeychainFixture& f) {
                ASSERT_TRUE(createDirectories(f.dir / "elsewhere", 0700));
                ASSERT_TRUE(createDirectories(f.vault.parent_path()));
                // The link leads to a private, writable folder, so a store that followed it would
                // succeed. The last check of the loop makes sure no secret was written through it.
                std::filesystem::create_directory_symlink(f.dir / "elsewhere", f.vault);
            },
            "symbolic link"},
    };
    using Mode = FakeSecretBackend::Mode;
    for (const auto& c : cases) {
        for (const Mode mode : {Mode::absent, Mode::refusing}) {
            SCOPED_TRACE(c.name);
            KeychainFixture f;
            c.spoil(f);
            f.backend->mode = mode;
            auto store = f.makeStore();
            test::LogCapture log(LogLevel::warning);
            EXPECT_EQ(store->keep(Bytes{1}, account), KeychainStore::Persistence::processOnly);
            // save() still returns true, because the secret is usable for as long as the store
            // lives. The loss shows up in the result of keep(), the audit event and the log line,
            // one of each report for both secrets together.
            EXPECT_TRUE(store->save(Bytes{2}, "device.unattended.salt"));
            EXPECT_EQ(store->load(account), Bytes{1});

            ASSERT_EQ(f.auditEvents(), 1u);
            const auto& event = f.audit->events()[0];
            EXPECT_EQ(event.severity, SecurityAuditEvent::Severity::critical);
            EXPECT_EQ(event.message.find("kept in the private vault"), std::string::npos) << event.message;
            EXPECT_NE(event.message.find("not kept"), std::string::npos) << event.message;
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.contains({"zorvane[vault] error", c.reason}));
            EXPECT_FALSE(std::filesystem::exists(f.dir / "elsewhere" / KeychainStore::vaultFileName(account)));
        }
    }
}

// A file the store will not read may still be the user's only copy of a key, so saving renames it
// with the suffix ".corrupt" instead of overwriting it. The load before that must return nothing
// and must not hang.
TEST(KeychainStore, AnUnusableVaultFileIsKeptAsideBeforeANewSecretReplacesIt)
{
    const struct {
        const char* name;
        std::function<void(KeychainFixture&)> make;
    } cases[] = {
        {"readable by others", [](KeychainFixture& f) { f.writeVaultFile(toBytes("old key"), 0644); }},
        {"FIFO",
            [](KeychainFixture& f) {
                ASSERT_TRUE(createDirectories(f.vault, 0700));
                ASSERT_EQ(::mkfifo(f.vaultFile().c_str(), 0600), 0);
            }},
        {"larger than a store file may be",
            [](KeychainFixture& f) {
                f.writeVaultFile(toBytes("old key"), 0600);
                // Growing the file with truncate() puts it one byte over the limit without writing
                // that much data.
                ASSERT_EQ(::truncate(f.vaultFile().c_str(), static_cast<off_t>(StoreFile::maxSize + 1)), 0);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainFixture f;
        c.make(f);
        // symlink_status() looks at the entry without opening it, so taking the type of the FIFO
        // cannot block.
        const auto kind = std::filesystem::symlink_status(f.vaultFile()).type();
        f.backend->mode = FakeSecretBackend::Mode::absent;
        auto store = f.makeStore();
        // Opening a FIFO for reading blocks until a writer appears. Running the load on another
        // thread lets the test report that after 20 seconds instead of hanging.
        auto loaded = std::async(std::launch::async, [&] { return store->load(account); });
        if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the load blocked";
            // Opening the write end releases a reader stuck in open(), so that loaded.get() can
            // return. With O_NONBLOCK this open fails rather than blocks when no reader is
            // waiting.
            const int writer = ::open(f.vaultFile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        EXPECT_EQ(loaded.get(), std::nullopt);

        store->save(toBytes("new key"), account);
        EXPECT_EQ(readFile(f.vaultFile()), toBytes("new key"));
        const auto aside = f.vault / (KeychainStore::vaultFileName(account) + ".corrupt");
        EXPECT_EQ(std::filesystem::symlink_status(aside).type(), kind);
        std::error_code error;
        // Just the small file is compared by content. The FIFO is ruled out by its type before its
        // size is asked for, and the oversized file by its length.
        if (kind == std::filesystem::file_type::regular && std::filesystem::file_size(aside, error) < 100) {
            EXPECT_EQ(readFile(aside), toBytes("old key"));
        }
    }
}

TEST(KeychainStore, StoringInTheServiceRetiresAnOlderVaultCopy)
{
    KeychainFixture f;
    f.writeVaultFile(Bytes{1});
    auto store = f.makeStore();
    // The service accepts the new value, so the vault file with the old one has to go. Left in
    // place, it would be loaded at a start without the service.
    store->save(Bytes{2}, account);
    EXPECT_EQ((f.backend->items[{keychainService, account}]), Bytes{2});
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));

    // Even without a Secret Service later, the replaced secret does not come back.
    f.backend->mode = FakeSecretBackend::Mode::absent;
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt);
}

TEST(KeychainStore, RemoveClearsAllThreeSources)
{
    KeychainFixture f;
    auto store = f.makeStore();
    store->save(Bytes{1}, account);
    // Planted after the save, because a save the service accepts deletes the vault copy.
    f.writeVaultFile(Bytes{2});
    store->remove(account);
    EXPECT_TRUE(f.backend->items.empty());
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    EXPECT_EQ(store->load(account), std::nullopt);
}

TEST(KeychainStore, AccountsWithSlashesShareAVaultFileWithUnderscores)
{
    EXPECT_EQ(KeychainStore::vaultFileName("saved.host.pass.zn-1/2"), ".saved.host.pass.zn-1_2.bin");
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    f.makeStore()->save(Bytes{4}, "a/b");
    // "a/b" and "a_b" both map to the file ".a_b.bin", so one account reads what the other saved.
    // Account names must therefore differ in more than a slash against an underscore.
    EXPECT_EQ(f.makeStore()->load("a_b"), Bytes{4});
}

TEST(KeychainStore, MemoryOnlyModeKeepsSecretsForTheInstanceAndTouchesNothing)
{
    KeychainStore store(keychainService, true);
    EXPECT_FALSE(store.vaultFolder().has_value());
    EXPECT_TRUE(store.save(Bytes{1, 2}, account));
    EXPECT_EQ(store.load(account), (Bytes{1, 2}));
    store.remove(account);
    EXPECT_EQ(store.load(account), std::nullopt);
    // Another memory-only store under the same service name starts out empty, so the secrets
    // belong to the instance and not to the process.
    EXPECT_EQ(KeychainStore(keychainService, true).load(account), std::nullopt);
}

} // namespace
} // namespace zr
