/*
 * Exercises how a device obtains, keeps and replaces its Ed25519 identity, and how a passphrase
 * for unattended access is stored and proven. Most tests share one in-memory store between the
 * test and the manager, so items can be read or planted behind the manager's back, and a second
 * manager over that store plays the next start. The persistence tests use a fake Secret Service
 * with a switchable mode and a vault path in a temporary folder instead. A passphrase is set
 * first, which stores a salt and a hash; a proof is then computed from passphrase, salt and
 * transcript hash and checked against what is stored.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Security/DeviceIdentityManager.h"
#include "Support/AtomicFile.h"
#include "Support/Base64.h"
#include "support/FakeSecretBackend.h"
#include "support/TempDir.h"

namespace zr {
namespace {

// "ZN-ddd-ddd-ddd" whose first digit is not 0.
bool isWellFormedDeviceID(const std::string& id)
{
    // The length test has to come first: it stops the evaluation before id[3], id[6] or id[10] is
    // read from a shorter string. 14 is the prefix of 3, nine digits and two inner dashes.
    if (id.size() != 14 || id.compare(0, 3, "ZN-") != 0 || id[6] != '-' || id[10] != '-' || id[3] == '0') {
        return false;
    }
    // The nine digit positions, leaving out the dashes at 6 and 10.
    for (const std::size_t i : {3U, 4U, 5U, 7U, 8U, 9U, 11U, 12U, 13U}) {
        if (id[i] < '0' || id[i] > '9') {
            return false;
        }
    }
    return true;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and a
// manager that has not made a key yet.
class DeviceIdentityTest : public ::testing::Test {
protected:
    // The names come from the manager's own constants, so the tests look at exactly the items it
    // writes.
    const std::string identityAccount{DeviceIdentityManager::identityAccount};
    const std::string hashAccount{DeviceIdentityManager::unattendedHashAccount};
    const std::string saltAccount{DeviceIdentityManager::unattendedSaltAccount};
    // Must stay declared above identity: members are initialised in order of declaration, and the
    // manager is built from this pointer. The test keeps its share in order to inspect the store
    // and to open further managers on it.
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>("test.identity", true);
    DeviceIdentityManager identity{keychain};
};

// Pins the derivation to a literal. The other tests check the shape of an ID or compare the
// function with itself, so they would still pass if the derivation changed.
TEST(DeviceID, ThirtyTwoZeroBytesGiveTheDocumentedID)
{
    EXPECT_EQ(DeviceIdentityManager::deriveDeviceID(Bytes(32, 0)), "ZN-761-709-175");
}

TEST(DeviceID, AnyInputGivesAWellFormedID)
{
    // Covers no input, a single byte, one byte less than a key, far more than a key, and random
    // bytes. The derivation must not depend on getting 32 bytes.
    const Bytes inputs[] = {{}, {0x00}, Bytes(31, 0xff), Bytes(1000, 0x5a), DeviceIdentityManager::randomBytes(32)};
    for (const auto& input : inputs) {
        const std::string id = DeviceIdentityManager::deriveDeviceID(input);
        // The random input differs from run to run, so the ID in the trace is what a failure
        // leaves to go by.
        SCOPED_TRACE(id);
        EXPECT_TRUE(isWellFormedDeviceID(id));
    }
}

TEST_F(DeviceIdentityTest, IdentityIsCreatedOnceStoredAndFoundAgain)
{
    // The fixture has already built the manager. The key is made on first use, by the deviceID()
    // call that follows.
    EXPECT_FALSE(keychain->load(identityAccount)) << "creation must not touch the store";
    const std::string id = identity.deviceID();
    EXPECT_TRUE(isWellFormedDeviceID(id));
    EXPECT_EQ(identity.deviceID(), id);

    const auto stored = keychain->load(identityAccount);
    ASSERT_TRUE(stored);
    // The stored item is the raw 32-byte private key with nothing around it, the same size that
    // fromRaw takes.
    EXPECT_EQ(stored->size(), 32U);

    // Another manager over the same store (the next start of the application).
    DeviceIdentityManager restarted(keychain);
    EXPECT_EQ(restarted.deviceID(), id);
    EXPECT_EQ(restarted.publicKeyData(), identity.publicKeyData());

    const std::string base64 = identity.publicKeyBase64();
    // 32 bytes are ten groups of three and two bytes left over: 40 characters, then a last group
    // of four with one padding sign.
    EXPECT_EQ(base64.size(), 44U);
    EXPECT_EQ(base64::decode(base64), identity.publicKeyData());
    // The ID follows from the public key alone, so it can be recomputed by whoever holds that key.
    EXPECT_EQ(DeviceIdentityManager::deriveDeviceID(identity.publicKeyData()), id);
}

TEST_F(DeviceIdentityTest, AStoredItemThatIsNoKeyIsReplaced)
{
    // An empty item, the sizes on both sides of the valid 32, and double the size. An oversized
    // item must not be cut down to a key.
    for (const std::size_t size : {0U, 31U, 33U, 64U}) {
        SCOPED_TRACE(size);
        // Overwrites the valid key that the round before left in the store.
        keychain->save(Bytes(size, 0x42), identityAccount);
        // A new manager for each size, so that no round starts with a key already loaded by an
        // earlier one.
        DeviceIdentityManager manager(keychain);
        const std::string id = manager.deviceID();
        const auto stored = keychain->load(identityAccount);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), 32U);
        // A third manager arrives at the same ID, so the replacement was saved and not just held
        // in memory by the one that made it.
        EXPECT_EQ(DeviceIdentityManager(keychain).deviceID(), id);
    }
}

TEST_F(DeviceIdentityTest, RotationChangesTheKeyTheIDAndTheStoredItem)
{
    const std::string before = identity.deviceID();
    const Bytes publicBefore = identity.publicKeyData();

    // Returns the new private key; the comparisons below show that the manager has switched to
    // that same key.
    const auto rotated = identity.rotateIdentity();
    EXPECT_EQ(rotated.publicKeyRaw(), identity.publicKeyData());
    EXPECT_NE(identity.publicKeyData(), publicBefore);
    // There are 900 million well-formed IDs (nine digits, the first not 0), so two keys sharing
    // one by chance is possible but far too rare to disturb the test.
    EXPECT_NE(identity.deviceID(), before);
    EXPECT_EQ(identity.deviceID(), DeviceIdentityManager::deriveDeviceID(rotated.publicKeyRaw()));
    // Read through a new manager, which finds the rotated key only if rotation also replaced the
    // stored item.
    EXPECT_EQ(DeviceIdentityManager(keychain).deviceID(), identity.deviceID());
}

// A Secret Service that answers but cannot store (without a default collection) must not
// give the device a new identity at every start.
TEST(DeviceIdentityPersistence, TheIdentitySurvivesRestartsWhateverTheSecretServiceDoes)
{
    using Mode = test::FakeSecretBackend::Mode;
    // Each mode is paired with the place where the key must end up: a service that is absent or
    // cannot store sends it to the vault.
    const struct {
        const char* name;
        Mode mode;
        KeychainStore::Persistence keptIn;
    } cases[] = {
        {"answering", Mode::answering, KeychainStore::Persistence::secretService},
        {"no default collection", Mode::refusing, KeychainStore::Persistence::vault},
        {"absent", Mode::absent, KeychainStore::Persistence::vault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, since a vault left by an earlier one would supply its key to
        // the next.
        test::TempDir dir;
        auto backend = std::make_shared<test::FakeSecretBackend>();
        backend->mode = c.mode;
        // One start of the application: store and manager are new, while the backend object and
        // the vault path, which outlast a process, stay the same. The manager is returned as a
        // temporary and built directly in the caller's variable, so it is neither copied nor
        // moved.
        const auto start = [&] {
            return DeviceIdentityManager(std::make_shared<KeychainStore>("test.identity", backend, dir / "vault"));
        };
        auto first = start();
        // Asking for the ID makes and stores the key, so this comes before the question where it
        // is kept.
        const std::string id = first.deviceID();
        EXPECT_EQ(first.identityPersistence(), c.keptIn);
        auto second = start();
        EXPECT_EQ(second.deviceID(), id);
        // The second manager has only loaded the key, yet it must name the same place as the one
        // that saved it.
        EXPECT_EQ(second.identityPersistence(), c.keptIn);
    }
}

// Where neither the Secret Service nor the vault keeps the key, the manager says so.
TEST(DeviceIdentityPersistence, AKeyKeptOnlyInMemoryIsReportedAsSuch)
{
    using Mode = test::FakeSecretBackend::Mode;
    for (const Mode mode : {Mode::absent, Mode::refusing}) {
        SCOPED_TRACE(mode == Mode::absent ? "absent" : "no default collection");
        test::TempDir dir;
        // A regular file takes the place of the vault's parent folder. The folder then cannot be
        // created whatever rights the test runs with, so the vault fails reliably.
        ASSERT_TRUE(writeFileAtomically(dir / "ZRRemote", asBytes("not a folder")));
        auto backend = std::make_shared<test::FakeSecretBackend>();
        backend->mode = mode;
        DeviceIdentityManager identity(
            std::make_shared<KeychainStore>("test.identity", backend, dir / "ZRRemote/vault"));
        // Called for its effect only: it makes the key whose place is asked for next.
        identity.deviceID();
        EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::processOnly);
        identity.rotateIdentity();
        EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::processOnly);

        // Once the Secret Service takes it, the rotated key is kept.
        backend->mode = Mode::answering;
        // Rotating brings about the next save, and this time the service accepts it. The reported
        // place must follow the latest save, not the first one.
        identity.rotateIdentity();
        EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::secretService);
    }

    // No ID is requested beforehand, so the answer must also be right when it is the first thing
    // the manager is asked.
    DeviceIdentityManager memoryOnly(std::make_shared<KeychainStore>("test.identity", true));
    EXPECT_EQ(memoryOnly.identityPersistence(), KeychainStore::Persistence::processOnly);
}

// A locked keyring may hold the key (or the passphrase): nothing new is made and nothing is
// dropped, whatever was stored; once it is unlocked the device is the one it was.
TEST(DeviceIdentityPersistence, ALockedKeyringNeverGivesTheDeviceANewIdentity)
{
    using Mode = test::FakeSecretBackend::Mode;
    // Both cases matter: a locked keyring does not reveal whether it holds a key, so the manager
    // must hold back even when there turns out to be none.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "key in the keyring" : "keyring without a key");
        test::TempDir dir;
        auto backend = std::make_shared<test::FakeSecretBackend>();
        const auto start = [&] {
            return std::make_shared<DeviceIdentityManager>(
                std::make_shared<KeychainStore>("test.identity", backend, dir / "vault"));
        };
        std::string id;
        if (stored) {
            auto first = start();
            id = first->deviceID();
            first->setUnattendedPassphrase("ten letters or more");
        }
        // A copy of the items, not a reference, so that it still shows the earlier state when
        // compared below.
        const auto itemsBefore = backend->items;
        backend->mode = Mode::locked;
        // Built after the keyring was locked, so it cannot have a key in memory from before.
        auto locked = start();
        // The same condition is reported in two ways: tryLoadIdentity returns it as a state, while
        // deviceID, which has no ID to return, throws.
        EXPECT_EQ(locked->tryLoadIdentity(), DeviceIdentityManager::IdentityState::keyringLocked);
        EXPECT_THROW(locked->deviceID(), DeviceIdentityManager::KeyringLocked);
        EXPECT_FALSE(locked->isIdentityLoaded());
        EXPECT_FALSE(locked->hasUnattendedPassphrase()); // out of reach for now, not gone
        EXPECT_TRUE(locked->requestKeyringUnlock());
        // Exactly one request, made by the explicit call. The attempts to load the key before it
        // must not have prompted the user.
        EXPECT_EQ(backend->unlockRequests, 1);
        EXPECT_EQ(backend->items, itemsBefore);
        // A locked service is not treated like an absent one. Falling back to the vault here would
        // create a second key beside the one that may be in the keyring.
        EXPECT_FALSE(std::filesystem::exists(dir / "vault"));

        backend->mode = Mode::answering;
        // The same manager recovers without a restart, so the failed attempts must not have been
        // remembered as final. Where the keyring was empty, the first key may be made now.
        EXPECT_EQ(locked->tryLoadIdentity(), DeviceIdentityManager::IdentityState::ready);
        // Without a stored key id is still empty, and there is nothing from before to compare
        // with.
        if (stored) {
            EXPECT_EQ(locked->deviceID(), id);
            EXPECT_TRUE(locked->hasUnattendedPassphrase());
        }
        // Holds for both cases: a further start finds the identity that the once locked manager
        // now uses.
        EXPECT_EQ(start()->deviceID(), locked->deviceID());
    }
}

TEST_F(DeviceIdentityTest, ConcurrentFirstCallersShareOneIdentity)
{
    constexpr int threads = 8;
    // Sized in advance so that each thread writes an element of its own; the vector never grows
    // while threads run, and no lock is needed.
    std::vector<std::string> ids(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // i is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before the function ends.
        workers.emplace_back([&, i] { ids[static_cast<std::size_t>(i)] = identity.deviceID(); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1U);
    // Also compares with the store: had two threads each made a key, the one saved last might not
    // be the one handed out.
    EXPECT_EQ(DeviceIdentityManager(keychain).deviceID(), ids.front());
}

TEST_F(DeviceIdentityTest, SignaturesVerifyOnlyForTheirKeyAndData)
{
    const Bytes data = toBytes("transcript hash stand-in");
    const Bytes signature = identity.sign(data);
    const Bytes publicKey = identity.publicKeyData();
    ASSERT_EQ(signature.size(), 64U);
    EXPECT_TRUE(DeviceIdentityManager::verify(signature, data, publicKey));

    Bytes otherData = data;
    // Changes a single bit of the last byte, so data that is not hashed to its end would go
    // unnoticed nowhere.
    otherData.back() ^= 1;
    Bytes flippedSignature = signature;
    flippedSignature[10] ^= 0x80;
    const Bytes otherKey = crypto::Ed25519PrivateKey::generate().publicKeyRaw();
    // Each row spoils one thing and leaves the other arguments valid, so a refusal can be traced
    // to that one change. Wrong lengths must give false, not an exception.
    const struct {
        const char* name;
        Bytes signature;
        Bytes data;
        Bytes publicKey;
    } refused[] = {
        {"other data", signature, otherData, publicKey},
        {"flipped signature bit", flippedSignature, data, publicKey},
        {"other key", signature, data, otherKey},
        {"31-byte key", signature, data, Bytes(publicKey.begin(), publicKey.end() - 1)},
        {"33-byte key", signature, data,
            [&] {
                // The right 32 bytes are still in front, so this key is refused only if its whole
                // length is checked. The longer signature below works the same way.
                Bytes longer = publicKey;
                longer.push_back(0);
                return longer;
            }()},
        {"63-byte signature", Bytes(signature.begin(), signature.end() - 1), data, publicKey},
        {"65-byte signature",
            [&] {
                Bytes longer = signature;
                longer.push_back(0);
                return longer;
            }(),
            data, publicKey},
        {"empty signature", {}, data, publicKey},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(DeviceIdentityManager::verify(item.signature, item.data, item.publicKey));
    }
}

TEST(RandomBytes, GivesTheCountAskedForAndFreshBytesEachTime)
{
    // A count of zero is a valid request and gives an empty result, not an error.
    EXPECT_TRUE(DeviceIdentityManager::randomBytes(0).empty());
    const Bytes a = DeviceIdentityManager::randomBytes(32);
    const Bytes b = DeviceIdentityManager::randomBytes(32);
    EXPECT_EQ(a.size(), 32U);
    // Two equal draws of 32 random bytes are so unlikely that equality means the generator repeats
    // itself.
    EXPECT_NE(a, b);
    EXPECT_EQ(DeviceIdentityManager::randomBytes(100'000).size(), 100'000U);
}

// --- Unattended passphrase

// "é" written precomposed (U+00E9) and as "e" followed by a combining acute accent (U+0301).
constexpr std::string_view composedE = "\xC3\xA9";
constexpr std::string_view decomposedE = "e\xCC\x81";
// A family of four joined by zero-width joiners: seven code points, one character.
constexpr std::string_view family
    = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
      "\x91\xA6";
// Thumbs up with a skin tone, and the flag of Viet Nam (two regional indicators).
constexpr std::string_view thumbsUp = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
constexpr std::string_view flag = "\xF0\x9F\x87\xBB\xF0\x9F\x87\xB3";

// Joins the copies without a separator. For the flag this relies on regional indicators pairing up
// from the start: five copies are ten indicators and count as five characters.
std::string repeat(std::string_view text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST_F(DeviceIdentityTest, PassphraseLengthCountsUserPerceivedCharacters)
{
    // The limit is ten characters as a reader sees them. Nine precomposed accents are already 18
    // bytes and nine decomposed ones 18 code points, so counting either unit would let them
    // through. The malformed rows are long enough by any lenient count, so they must be refused
    // for their encoding.
    const struct {
        const char* name;
        std::string passphrase;
        bool accepted;
    } cases[] = {
        {"9 ASCII", "123456789", false},
        {"10 ASCII", "1234567890", true},
        {"9 precomposed accents", repeat(composedE, 9), false},
        {"10 precomposed accents", repeat(composedE, 10), true},
        {"9 decomposed accents (18 code points)", repeat(decomposedE, 9), false},
        {"10 decomposed accents", repeat(decomposedE, 10), true},
        {"9 joined families (63 code points)", repeat(family, 9), false},
        {"10 joined families", repeat(family, 10), true},
        {"9 skin-toned emoji", repeat(thumbsUp, 9), false},
        {"5 flags and 5 letters", repeat(flag, 5) + "abcde", true},
        {"empty", "", false},
        {"not UTF-8", std::string(20, '\xff'), false},
        {"overlong UTF-8 form", repeat("\xC0\xAF", 12), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Removes what an accepted row stored; otherwise the check after a refused row would find
        // the earlier passphrase.
        identity.clearUnattendedPassphrase();
        if (item.accepted) {
            EXPECT_NO_THROW(identity.setUnattendedPassphrase(item.passphrase));
            EXPECT_TRUE(identity.hasUnattendedPassphrase());
        } else {
            // Caught by hand because EXPECT_THROW would check only the type, while the value and
            // the text matter here too.
            try {
                identity.setUnattendedPassphrase(item.passphrase);
                ADD_FAILURE() << "accepted";
            } catch (const CryptoError& error) {
                // Too short, empty and malformed passphrases all give this one error.
                EXPECT_EQ(error, CryptoError::invalidPassphrase());
                EXPECT_STREQ(error.what(), "Unattended access passphrase verification failed.");
            }
            EXPECT_FALSE(identity.hasUnattendedPassphrase());
        }
    }
}

TEST_F(DeviceIdentityTest, StoredHashIsPbkdf2OfTheExactUtf8BytesWithTheStoredSalt)
{
    const std::string composed = repeat(composedE, 10);
    const std::string decomposed = repeat(decomposedE, 10);
    identity.setUnattendedPassphrase(composed);
    const auto salt = identity.unattendedSalt();
    const auto hash = keychain->load(hashAccount);
    ASSERT_TRUE(salt && hash);
    EXPECT_EQ(salt->size(), 32U);
    // The iteration count and the length belong to the stored form: changing either would make
    // hashes already stored useless.
    EXPECT_EQ(*hash, DeviceIdentityManager::pbkdf2SHA256(composed, *salt, 100'000, 32));
    // No normalisation: the other spelling of the same letters is another passphrase.
    EXPECT_NE(*hash, DeviceIdentityManager::pbkdf2SHA256(decomposed, *salt, 100'000, 32));
    const Bytes transcriptHash = DeviceIdentityManager::randomBytes(32);
    // The same difference seen from outside: a proof made with the other spelling fails although
    // it uses the right salt.
    EXPECT_FALSE(identity.verifyUnattendedProof(
        DeviceIdentityManager::computeUnattendedProof(decomposed, *salt, transcriptHash), transcriptHash));
}

TEST_F(DeviceIdentityTest, ProofVerifiesOnlyForThePassphraseSaltAndTranscript)
{
    const std::string passphrase = "correct horse battery staple";
    identity.setUnattendedPassphrase(passphrase);
    const Bytes salt = *identity.unattendedSalt();
    const Bytes transcriptHash = DeviceIdentityManager::randomBytes(32);
    // Static and given no stored hash: the side that proves needs only the passphrase, the salt
    // and the transcript hash.
    const Bytes proof = DeviceIdentityManager::computeUnattendedProof(passphrase, salt, transcriptHash);
    ASSERT_EQ(proof.size(), 32U);
    EXPECT_TRUE(identity.verifyUnattendedProof(proof, transcriptHash));

    // One ingredient is wrong in each row. The row with another transcript reuses the valid proof,
    // which shows that a proof counts only for the transcript it was made for.
    const struct {
        const char* name;
        Bytes proof;
        Bytes transcriptHash;
    } refused[] = {
        {"other passphrase",
            DeviceIdentityManager::computeUnattendedProof("correct horse battery stapler", salt, transcriptHash),
            transcriptHash},
        {"other salt",
            DeviceIdentityManager::computeUnattendedProof(
                passphrase, DeviceIdentityManager::randomBytes(32), transcriptHash),
            transcriptHash},
        {"other transcript", proof, DeviceIdentityManager::randomBytes(32)},
        {"31 bytes", Bytes(proof.begin(), proof.end() - 1), transcriptHash},
        {"33 bytes",
            [&] {
                // Keeps the valid 32 bytes and adds one, so comparing only the expected length
                // would accept it.
                Bytes longer = proof;
                longer.push_back(0);
                return longer;
            }(),
            transcriptHash},
        {"empty", {}, transcriptHash},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(identity.verifyUnattendedProof(item.proof, item.transcriptHash));
    }
}

TEST_F(DeviceIdentityTest, ChangingThePassphraseRenewsSaltAndHash)
{
    const std::string passphrase = "same passphrase twice";
    identity.setUnattendedPassphrase(passphrase);
    // Salt and hash are copied now because the next call replaces both items.
    const Bytes firstSalt = *identity.unattendedSalt();
    const Bytes firstHash = *keychain->load(hashAccount);
    const Bytes transcriptHash = DeviceIdentityManager::randomBytes(32);
    const Bytes oldProof = DeviceIdentityManager::computeUnattendedProof(passphrase, firstSalt, transcriptHash);

    // Setting the same passphrase again still draws a new salt, and with it the hash changes as
    // well.
    identity.setUnattendedPassphrase(passphrase);
    EXPECT_NE(*identity.unattendedSalt(), firstSalt);
    EXPECT_NE(*keychain->load(hashAccount), firstHash);
    // Passphrase and transcript are unchanged; the old salt alone makes this proof fail.
    EXPECT_FALSE(identity.verifyUnattendedProof(oldProof, transcriptHash));
    EXPECT_TRUE(identity.verifyUnattendedProof(
        DeviceIdentityManager::computeUnattendedProof(passphrase, *identity.unattendedSalt(), transcriptHash),
        transcriptHash));
}

TEST_F(DeviceIdentityTest, ATooShortPassphraseLeavesTheCurrentOneInPlace)
{
    identity.setUnattendedPassphrase("a long enough passphrase");
    const Bytes salt = *identity.unattendedSalt();
    const Bytes hash = *keychain->load(hashAccount);
    // The length is checked before anything is written, so a refusal leaves neither a new salt
    // beside the old hash nor an empty store.
    EXPECT_THROW(identity.setUnattendedPassphrase("short"), CryptoError);
    EXPECT_EQ(*identity.unattendedSalt(), salt);
    EXPECT_EQ(*keychain->load(hashAccount), hash);
}

TEST_F(DeviceIdentityTest, ClearingRemovesBothItemsAndEveryProofFails)
{
    const std::string passphrase = "to be cleared soon";
    identity.setUnattendedPassphrase(passphrase);
    const Bytes salt = *identity.unattendedSalt();
    const Bytes transcriptHash = DeviceIdentityManager::randomBytes(32);
    // Computed before clearing, while the salt can still be read. The proof was valid, so its
    // later refusal is due to the clearing.
    const Bytes proof = DeviceIdentityManager::computeUnattendedProof(passphrase, salt, transcriptHash);

    identity.clearUnattendedPassphrase();
    EXPECT_FALSE(identity.hasUnattendedPassphrase());
    EXPECT_FALSE(identity.unattendedSalt());
    EXPECT_FALSE(keychain->load(hashAccount));
    // With nothing stored to compare against, the answer is false and not an exception.
    EXPECT_FALSE(identity.verifyUnattendedProof(proof, transcriptHash));
}

TEST_F(DeviceIdentityTest, ASaltWithoutItsHashIsNoPassphrase)
{
    // Plants one half of the pair directly in the store, a state that setting a passphrase does
    // not leave behind.
    keychain->save(Bytes(32, 1), saltAccount);
    EXPECT_FALSE(identity.hasUnattendedPassphrase());
    // Takes the salt away again so that the hash stands alone next: neither half counts as a
    // passphrase without the other.
    keychain->remove(saltAccount);
    keychain->save(Bytes(32, 1), hashAccount);
    EXPECT_FALSE(identity.hasUnattendedPassphrase());
}

} // namespace
} // namespace zr
