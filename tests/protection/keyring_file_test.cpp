/*
 * Tests for four parts of locating and judging a keyring file: collectionStem turns a collection
 * object path into a file stem, parseOwnerEnvironment reads a NUL-separated environment block,
 * classifyKeyringHeader reads an open file's header into a verdict, and inspectKeyringFile
 * combines them for process 77 against a scratch tree. The KeyringTree fixture builds an owned
 * home directory and a fake /proc/77/environ, and each test changes one thing and expects a
 * verdict or collectionUnverified. Several tests also compare the open descriptor count before and
 * after, so failure paths must close what they open. openDirNoFollow is tested on its own at the
 * end.
 */
#include "korvane_protection/keyring_file.hpp"
#include "scratch.hpp"

#include <cstring>

namespace korvane::protection {
namespace {

using testing::Scratch;

// Collection object paths are this prefix followed by an escaped name; an empty remainder or a
// path without the trailing slash is rejected.
const std::string prefix = "/org/freedesktop/secrets/collection/";

// As the cases show, "_XX" with two hex digits in either case decodes to one byte, so "_2d" gives
// '-' and "_5F" or "_5f" gives '_'. The 128-character limit applies to the decoded stem: 127 'k'
// plus "_2d" is 130 bytes raw but 128 decoded and passes. Incomplete escapes, non-hex digits, a
// raw '/' or '.', a decoded '.' ("_2e") and the name "session" give nullopt.
TEST(CollectionStem, Table) {
    struct Case {
        std::string path;
        std::optional<std::string> stem;
    } cases[] = {
        {prefix + "login", "login"},
        {prefix + "my_2dkeys", "my-keys"},
        {prefix + "a_5Fb", "a_b"},
        {prefix + "login_5f", "login_"},
        {prefix + "login_5f2a", "login_2a"},
        {prefix + "a_5f1_5fb", "a_1_b"},
        {prefix + std::string(128, 'k'), std::string(128, 'k')},
        {prefix + std::string(127, 'k') + "_2d", std::string(127, 'k') + "-"},
        {prefix, std::nullopt},
        {"/org/freedesktop/secrets/collection", std::nullopt},
        {"/org/freedesktop/secrets/aliases/default", std::nullopt},
        {prefix + "session", std::nullopt},
        {prefix + std::string(129, 'k'), std::nullopt},
        {prefix + "login_2", std::nullopt},
        {prefix + "login_5f2", std::nullopt},
        {prefix + "login_2", std::nullopt},
        {prefix + "ab_", std::nullopt},
        {prefix + "ab_2", std::nullopt},
        {prefix + "ab_2e", std::nullopt},
        {prefix + "a/b", std::nullopt},
        {prefix + "a.b", std::nullopt},
        {prefix + "a_zz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(collectionStem(c.path), c.stem);
    }
}

// Builds a block shaped like /proc/PID/environ, with every entry including the last ended by a
// NUL; env({"A=1", "B"}) is "A=1\0B\0", six bytes.
std::string env(std::initializer_list<std::string> entries) {
    std::string block;
    for (const auto& e : entries) {
        block += e;
        block += '\0';
    }
    return block;
}

// The cases show that an empty HOME or GNOME_KEYRING_TEST_PATH entry is skipped, only the first
// '=' splits name from value, and a second non-empty HOME or XDG_DATA_HOME fails even with the
// same value. A relative path, a non-empty test path, a missing HOME, an empty block or a last
// entry without its NUL also fails.
TEST(OwnerEnvironment, Table) {
    // One slash plus 4095 bytes is 4096 bytes, the longest value accepted; the 4097-byte case adds
    // one byte.
    const std::string long4096 = "/" + std::string(4095, 'h');
    struct Case {
        const char* what;
        std::string block;
        std::optional<std::string> home;
        std::optional<std::string> dataHome;
    } cases[] = {
        {"home only", env({"PATH=/bin", "HOME=/home/a"}), "/home/a", std::nullopt},
        {"both", env({"XDG_DATA_HOME=/data", "HOME=/home/a"}), "/home/a", "/data"},
        {"value with =", env({"HOME=/home/a=b"}), "/home/a=b", std::nullopt},
        {"empty then absolute", env({"HOME=", "HOME=/home/a"}), "/home/a", std::nullopt},
        {"empty test path ignored", env({"GNOME_KEYRING_TEST_PATH=", "HOME=/h"}), "/h", std::nullopt},
        {"entry without =", env({"garbage", "HOME=/h"}), "/h", std::nullopt},
        {"4096-byte value", env({"HOME=" + long4096}), long4096, std::nullopt},
        {"long untracked value", env({"X=" + std::string(100000, 'x'), "HOME=/h"}), "/h", std::nullopt},
        {"longer name is untracked", env({"HOME" + std::string(40, '_') + "=rel", "HOME=/h"}), "/h", std::nullopt},
        {"4097-byte value", env({"HOME=" + long4096 + "h"}), std::nullopt, std::nullopt},
        {"two homes", env({"HOME=/a", "HOME=/b"}), std::nullopt, std::nullopt},
        {"two data homes", env({"HOME=/a", "XDG_DATA_HOME=/x", "XDG_DATA_HOME=/x"}), std::nullopt, std::nullopt},
        {"relative data home", env({"HOME=/a", "XDG_DATA_HOME=data"}), std::nullopt, std::nullopt},
        {"relative home", env({"HOME=home"}), std::nullopt, std::nullopt},
        {"test path set", env({"HOME=/a", "GNOME_KEYRING_TEST_PATH=/t"}), std::nullopt, std::nullopt},
        {"no home", env({"XDG_DATA_HOME=/x"}), std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"no final NUL", env({"HOME=/a"}) + "PATH=/bin", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parseOwnerEnvironment(c.block);
        // Checked first and fatally, so *c.home below is only read when a home is both expected
        // and found.
        ASSERT_EQ(parsed.has_value(), c.home.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->home, *c.home);
            EXPECT_EQ(parsed->dataHome, c.dataHome);
        }
    }
}

// Layout: 16 magic bytes (the length is passed because the literal holds NULs), 4 zero bytes
// starting with the version byte, a big-endian name length, the name, 24 zero bytes, a big-endian
// iteration count, then zero padding up to total. Unpadded size is 52 + L, e.g. 57 for L = 5,
// padded to 105.
std::string binaryHeader(std::uint32_t nameLength, std::uint32_t iterations, std::size_t total) {
    std::string bytes("GnomeKeyring\n\r\0\n", 16);
    bytes += std::string(4, '\0');
    // Shifts 24, 16, 8, 0 emit the most significant byte first: 1000 = 0x000003E8 becomes 00 00 03
    // E8.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((nameLength >> shift) & 0xff);
    // The written name is capped at 5000 bytes so the all-ones length still makes a small buffer
    // while the length field keeps 0xffffffff.
    bytes += std::string(std::min<std::uint32_t>(nameLength, 5000), 'n');
    bytes += std::string(24, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((iterations >> shift) & 0xff);
    if (bytes.size() < total) bytes += std::string(total - bytes.size(), '\0');
    return bytes;
}

TEST(ClassifyKeyringHeader, Table) {
    Scratch scratch;
    std::string withOtherVersion = binaryHeader(5, 1000, 200);
    // Offset 16 is the first byte after the magic; making it 1 must be rejected.
    withOtherVersion[16] = 1;
    struct Case {
        const char* what;
        std::string content;
        std::expected<StorageVerdict, ReasonCode> verdict;
    } cases[] = {
        {"plaintext ctime", "[keyring]\nctime=0\n", plaintextVerdict},
        {"plaintext display-name", "[keyring]\ndisplay-name=Login\n", plaintextVerdict},
        {"plaintext other key", "[keyring]\nmtime=0\nctime=0\n", std::unexpected(storage::formatUnknown)},
        {"plaintext display cut", "[keyring]\ndisplay", std::unexpected(storage::formatUnknown)},
        {"one iteration", binaryHeader(5, 1, 105), weakVerdict},
        {"1000 iterations", binaryHeader(5, 1000, 105), encryptedVerdict},
        {"zero iterations", binaryHeader(5, 0, 105), std::unexpected(storage::formatUnknown)},
        {"one byte short of L + 100", binaryHeader(5, 1000, 104), std::unexpected(storage::formatUnknown)},
        {"name length 4096", binaryHeader(4096, 2, 4196), encryptedVerdict},
        {"name length 4097", binaryHeader(4097, 2, 4197), std::unexpected(storage::formatUnknown)},
        {"all-ones name length", binaryHeader(0xffffffff, 2, 200), std::unexpected(storage::formatUnknown)},
        {"other version byte", withOtherVersion, std::unexpected(storage::formatUnknown)},
        {"truncated magic", "GnomeKeyring\n", std::unexpected(storage::formatUnknown)},
        {"empty", "", std::unexpected(storage::formatUnknown)},
    };
    // Cases show a file must hold at least name length + 100 bytes (104 of 105 fails), names may
    // be up to 4096 bytes, 0 iterations is unknown, 1 is weak, and 2 or 1000 are encrypted. A
    // plaintext file is accepted only when the first key after [keyring] is ctime or display-name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same file and opens a fresh descriptor, which UniqueFd closes at
        // the end of the iteration.
        const std::string file = scratch.file("k", c.content);
        UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(classifyKeyringHeader(fd.get()), c.verdict);
    }
}

// The uid and gid given to the tree by lchown and passed to inspectKeyringFile as the expected
// owner.
constexpr std::uint32_t user = 1000;

class KeyringTree : public ::testing::Test {
protected:
    // home/.local/share/keyrings/login.keyring, everything owned by `user`
    // from home down, and a fake process directory for process 77.
    void SetUp() override {
        home = scratch.dir("home", 0700);
        keyrings = scratch.dir("home/.local/share/keyrings", 0700);
        keyring = scratch.file("home/.local/share/keyrings/login.keyring", "[keyring]\nctime=0\n", 0600);
        for (const char* p : {"home", "home/.local", "home/.local/share", "home/.local/share/keyrings",
                              "home/.local/share/keyrings/login.keyring"}) {
            // lchown changes each path itself, without following links, from home down to the
            // keyring file.
            own(scratch.path(p));
        }
        paths = systemPaths;
        procRoot = scratch.dir("proc");
        // Only proc is redirected, so inspect reads scratch/proc/77/environ; the directories come
        // from the HOME it finds there.
        paths.proc = procRoot;
        setEnvironment(env({"PATH=/usr/bin", "HOME=" + home}));
    }

    static void own(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), user, user), 0); }

    void setEnvironment(const std::string& block) { scratch.file("proc/77/environ", block, 0400); }

    // The default collection decodes to the stem "login" and so names login.keyring.
    std::expected<StorageVerdict, ReasonCode> inspect(const std::string& collection = prefix + "login") {
        return inspectKeyringFile(77, user, collection, paths);
    }

    Scratch scratch;
    SystemPaths paths{};
    std::string home, keyrings, keyring, procRoot;
};

const std::expected<StorageVerdict, ReasonCode> unverified = std::unexpected(storage::collectionUnverified);

TEST_F(KeyringTree, FindsAndJudgesTheKeyring) {
    // Taken before any inspection so the final check shows every call, successful or not, closed
    // its descriptors.
    const std::size_t descriptors = testing::openDescriptorCount();
    EXPECT_EQ(inspect(), plaintextVerdict);
    scratch.file("home/.local/share/keyrings/my-keys.keyring", binaryHeader(3, 1, 103), 0640);
    own(scratch.path("home/.local/share/keyrings/my-keys.keyring"));
    // "my_2dkeys" decodes to my-keys.keyring, and one iteration gives weakVerdict.
    EXPECT_EQ(inspect(prefix + "my_2dkeys"), weakVerdict);  // group-readable passes
    scratch.file("home/.local/share/keyrings/login.keyring", "[keyring]\nlock=1\n", 0600);
    // The file is found and owned correctly, so an unknown key yields formatUnknown rather than
    // collectionUnverified.
    EXPECT_EQ(inspect(), std::unexpected(storage::formatUnknown));
    // "session" has no stem and "missing" has no file; both end as collectionUnverified.
    EXPECT_EQ(inspect(prefix + "session"), unverified);
    EXPECT_EQ(inspect(prefix + "missing"), unverified);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST_F(KeyringTree, EnvironmentSizeLimit) {
    // Exactly 262144 bytes are read; one more fails.
    const std::string head = "HOME=" + home + std::string(1, '\0') + "FILL=";
    // Fill length is longestEnvironment - head.size() - 1, so head, fill and the final NUL add up
    // to exactly longestEnvironment.
    std::string block = head + std::string(longestEnvironment - head.size() - 1, 'x') + std::string(1, '\0');
    ASSERT_EQ(block.size(), longestEnvironment);
    setEnvironment(block);
    EXPECT_EQ(inspect(), plaintextVerdict);
    // The extra byte goes inside FILL's value, so the block still ends in a NUL and only its size
    // is wrong.
    block.insert(head.size(), "x");
    setEnvironment(block);
    EXPECT_EQ(inspect(), unverified);
    // An empty environment has no HOME, and a missing environ file cannot be read; both are
    // unverified.
    scratch.file("proc/77/environ", "", 0400);
    EXPECT_EQ(inspect(), unverified);
    unlink(scratch.path("proc/77/environ").c_str());
    EXPECT_EQ(inspect(), unverified);
}

TEST_F(KeyringTree, DirectoryChoice) {
    // XDG_DATA_HOME wins over HOME; a relative one fails, it does not fall back.
    const std::string data = scratch.dir("data", 0700);
    own(data);
    setEnvironment(env({"HOME=" + home, "XDG_DATA_HOME=" + data}));
    EXPECT_EQ(inspect(), unverified);  // data/keyrings missing, .gnome2 missing
    // A trailing slash on the data home is accepted and reaches the same keyrings directory.
    setEnvironment(env({"HOME=" + home, "XDG_DATA_HOME=" + scratch.path("home/.local/share/")}));
    EXPECT_EQ(inspect(), plaintextVerdict);
    setEnvironment(env({"HOME=" + home, "XDG_DATA_HOME=data"}));
    EXPECT_EQ(inspect(), unverified);
    setEnvironment(env({"HOME=" + home, "XDG_DATA_HOME=" + scratch.path("home/.local/share/../share")}));
    EXPECT_EQ(inspect(), unverified);  // ".." on the way

    // Both candidates present fails; only the .gnome2 one selects it.
    setEnvironment(env({"HOME=" + home}));
    // Now both .local/share/keyrings and .gnome2/keyrings exist, which must fail rather than pick
    // one.
    const std::string gnome2 = scratch.dir("home/.gnome2/keyrings", 0700);
    own(scratch.path("home/.gnome2"));
    own(gnome2);
    EXPECT_EQ(inspect(), unverified);
    // Moving the .local keyrings directory away leaves .gnome2 as the only candidate, so the moved
    // keyring is found there.
    ASSERT_EQ(rename(keyrings.c_str(), scratch.path("home/old").c_str()), 0);
    ASSERT_EQ(rename(scratch.path("home/old/login.keyring").c_str(), (gnome2 + "/login.keyring").c_str()), 0);
    EXPECT_EQ(inspect(), plaintextVerdict);
}

// Cases share one tree and run in order, so each repair must restore the fixture exactly; the
// plaintextVerdict after each repair shows the spoil alone caused the failure.
TEST_F(KeyringTree, HostileDirectories) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> repair;
    } cases[] = {
        {"group-writable home", [&] { chmod(home.c_str(), 0770); }, [&] { chmod(home.c_str(), 0700); }},
        {"other-writable keyrings", [&] { chmod(keyrings.c_str(), 0703); }, [&] { chmod(keyrings.c_str(), 0700); }},
        {"root-owned keyrings", [&] { EXPECT_EQ(lchown(keyrings.c_str(), 0, 0), 0); }, [&] { own(keyrings); }},
        {"foreign-owned .local", [&] { EXPECT_EQ(lchown(scratch.path("home/.local").c_str(), 1234, 0), 0); },
         [&] { own(scratch.path("home/.local")); }},
        {"keyrings is a symbolic link",
         [&] {
             // The link points at a real, owned directory, so only the link itself can be the
             // reason for rejection.
             rename(keyrings.c_str(), scratch.path("home/elsewhere").c_str());
             EXPECT_EQ(symlink(scratch.path("home/elsewhere").c_str(), keyrings.c_str()), 0);
         },
         [&] {
             unlink(keyrings.c_str());
             rename(scratch.path("home/elsewhere").c_str(), keyrings.c_str());
         }},
        {"second hard link", [&] { EXPECT_EQ(link(keyring.c_str(), scratch.path("home/other").c_str()), 0); },
         [&] { unlink(scratch.path("home/other").c_str()); }},
        {"group-writable keyring", [&] { chmod(keyring.c_str(), 0620); }, [&] { chmod(keyring.c_str(), 0600); }},
        {"foreign keyring", [&] { EXPECT_EQ(lchown(keyring.c_str(), 0, 0), 0); }, [&] { own(keyring); }},
        {"keyring is a symbolic link",
         [&] {
             rename(keyring.c_str(), scratch.path("home/k").c_str());
             EXPECT_EQ(symlink(scratch.path("home/k").c_str(), keyring.c_str()), 0);
         },
         [&] {
             unlink(keyring.c_str());
             rename(scratch.path("home/k").c_str(), keyring.c_str());
         }},
        {"keyring is a FIFO",
         [&] {
             // The FIFO gets the right owner and mode 0600, leaving its file type as the only
             // difference.
             rename(keyring.c_str(), scratch.path("home/k").c_str());
             mkfifo(keyring.c_str(), 0600);
             own(keyring);
         },
         [&] {
             unlink(keyring.c_str());
             rename(scratch.path("home/k").c_str(), keyring.c_str());
         }},
        {"numbered sibling", [&] { scratch.file("home/.local/share/keyrings/login_1.keyring", ""); },
         [&] { unlink((keyrings + "/login_1.keyring").c_str()); }},
    };
    // Counted once across all spoils and repairs, including the FIFO and symbolic-link cases.
    const std::size_t descriptors = testing::openDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        EXPECT_EQ(inspect(), unverified);
        c.repair();
        EXPECT_EQ(inspect(), plaintextVerdict);
    }
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

// Names that are not login_ plus digits plus ".keyring" do not disturb the check, unlike the
// numbered sibling in HostileDirectories.
TEST_F(KeyringTree, Listing) {
    scratch.file("home/.local/share/keyrings/login_a.keyring", "");
    scratch.file("home/.local/share/keyrings/login_.keyring", "");
    scratch.file("home/.local/share/keyrings/login_12", "");
    scratch.file("home/.local/share/keyrings/other_1.keyring", "");
    scratch.file("home/.local/share/keyrings/login_\xff.keyring", "");
    EXPECT_EQ(inspect(), plaintextVerdict);
    // login.keyring and the five above make six, and f7 through f1024 bring the directory to 1024
    // entries, the most accepted.
    for (int i = 7; i <= 1024; ++i)   // six entries so far
        scratch.file("home/.local/share/keyrings/f" + std::to_string(i), "");
    EXPECT_EQ(inspect(), plaintextVerdict);  // 1024 entries
    // The 1025th entry makes the listing too long and the result unverified.
    scratch.file("home/.local/share/keyrings/f1025", "");
    EXPECT_EQ(inspect(), unverified);
}

// Trailing slashes, doubled slashes and "." components are accepted, while "..", relative or empty
// paths, missing entries and non-directories are refused. a/b is refused for its owner while mine,
// below it, is accepted.
TEST(OpenDirNoFollow, Walk) {
    Scratch scratch;
    const std::string mine = scratch.dir("a/b/mine", 0700);
    ASSERT_EQ(chown(mine.c_str(), user, user), 0);
    for (const std::string& path : {mine, mine + "/", scratch.root() + "//a/./b/mine"}) {
        SCOPED_TRACE(path);
        auto fd = openDirNoFollow(path, user);
        ASSERT_TRUE(fd);
        struct stat a {
        }, b{};
        // Comparing the inode of the opened descriptor with a plain stat of the path proves each
        // spelling opened the same directory.
        fstat(fd->get(), &a);
        stat(mine.c_str(), &b);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
    EXPECT_FALSE(openDirNoFollow(scratch.path("a/b"), user));  // owned by root
    EXPECT_FALSE(openDirNoFollow(scratch.root() + "/a/b/mine/../mine", user));
    EXPECT_FALSE(openDirNoFollow("relative/path", user));
    EXPECT_FALSE(openDirNoFollow("", user));
    EXPECT_FALSE(openDirNoFollow(scratch.path("a/missing"), user));
    scratch.file("a/file", "");
    EXPECT_FALSE(openDirNoFollow(scratch.path("a/file"), user));
}

}  // namespace
}  // namespace korvane::protection
