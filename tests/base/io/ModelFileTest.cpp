/*
 * Saves model files and loads them back, with and without a seal key, and checks both the bytes on
 * disk and the exact text printed to stderr. A model file is a run of plain "#" header lines
 * followed by a container: an ar archive with compressed members, or a sealed form of the model.
 * The keys are chosen through two environment variables, so a test sets or clears these before it
 * saves or loads. The fixture captures stderr around the calls and hands the text back, while
 * success comes back through a flag. One pair of RSA keys serves the whole suite, but the files
 * are written to a directory that is new for each test.
 */
#include "base/io/ModelFile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdlib>
#include <random>

#include "base/io/ArchiveIOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Writes a fresh RSA key pair as PEM files: <prefix>.pub (SubjectPublicKeyInfo) and <prefix>.key (PKCS#8).
void makeKeyPair(const std::string& prefix) {
    // The ASSERT checks in this function return from it alone; the caller carries on after a
    // failure.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    FILE* pub = fopen((prefix + ".pub").c_str(), "w");
    FILE* priv = fopen((prefix + ".key").c_str(), "w");
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(PEM_write_PUBKEY(pub, key), 1);
    // With no cipher given the private key is written unencrypted, so reading it needs no
    // passphrase.
    EXPECT_EQ(PEM_write_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    fclose(pub);
    fclose(priv);
    EVP_PKEY_free(key);
}

// Sets or clears an environment variable for the life of the object.
class EnvSetting {
public:
    // A null value means unset, which differs from set but empty. The name is kept as a pointer
    // and must outlive the object; the constants and literals used for it do.
    EnvSetting(const char* name, const std::string* value) : name_(name) {
        const char* old = getenv(name);
        // Copied, because a later setenv or unsetenv may invalidate the pointer that getenv
        // returned.
        if (old) old_ = std::make_unique<std::string>(old);
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Objects in one scope are destroyed in reverse order, so when two of them set the same
    // variable the inner value is undone first and the outer one last.
    ~EnvSetting() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
private:
    const char* name_;
    std::unique_ptr<std::string> old_;
};

class ModelFileTest : public testing::Test {
protected:
    // Generating RSA keys is slow, so it is done once for the suite. "a" is the pair used for
    // sealing and opening, and "b" is a valid pair that does not match it.
    static void SetUpTestSuite() {
        keys_ = new TempDir;
        makeKeyPair(keys_->file("a"));
        makeKeyPair(keys_->file("b"));
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static std::string key(const char* name) { return keys_->file(name); }

    // The header starts as "keep\n" rather than empty, which lets a test tell appending from
    // overwriting and see that a failed load left it alone. The strings are copied out on failure
    // as well.
    std::string load(const std::string& path, bool* ok, std::string* header = nullptr, std::string* model = nullptr) {
        std::string h = "keep\n", m;
        testing::internal::CaptureStderr();
        *ok = loadModelFile(path, h, m);
        std::string err = testing::internal::GetCapturedStderr();
        if (header) *header = h;
        if (model) *model = m;
        return err;
    }
    std::string save(const std::string& path, const std::string& header, const std::string& model, bool* ok) {
        testing::internal::CaptureStderr();
        *ok = saveModelFile(path, header, model);
        return testing::internal::GetCapturedStderr();
    }

    // Static because the suite-wide set-up runs without a fixture object, while gtest builds a new
    // fixture, and with it a new dir_, for each test.
    static TempDir* keys_;
    TempDir dir_;
    const std::string header_ = "##Created on 2026-12-17 by Tessarin Inc\n";
    // JSON with a NUL inside, as a LightGBM model text carries one.
    const std::string model_ = std::string("{\"LGBM\":\"tree\\n", 15) + std::string(1, '\0') + "\",\"model_id\":\"x\"}";
};

TempDir* ModelFileTest::keys_ = nullptr;

std::string randomText(size_t n) {
    // The fixed seed gives the same text on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::string s(n, ' ');
    // The literal holds 20 characters besides its closing NUL, hence the 20. Braces, quotes and
    // line ends are among them, so the text has the awkward characters of JSON.
    for (auto& c : s) c = "ACGT{}\":,0123456789\n"[rng() % 20];
    return s;
}

}  // namespace

TEST_F(ModelFileTest, UnsealedRoundTrip) {
    // Both variables are cleared so that keys set in the caller's environment cannot change the
    // result.
    EnvSetting seal(kModelSealKeyEnv, nullptr), open(kModelOpenKeyEnv, nullptr);
    std::string path = dir_.file("m.model");
    bool ok;
    EXPECT_EQ(save(path, header_, model_, &ok), "");
    ASSERT_TRUE(ok);
    std::string raw = readFile(path);
    ASSERT_EQ(raw.compare(0, header_.size(), header_), 0);
    // The 8-byte magic of an ar archive follows the header directly.
    EXPECT_EQ(raw.compare(header_.size(), 8, "!<arch>\n"), 0);

    std::string header, model;
    EXPECT_EQ(load(path, &ok, &header, &model), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(header, "keep\n" + header_);  // appended to what the caller had
    EXPECT_EQ(model, model_);

    // Larger text, several header lines, a header without its line end, an empty header.
    std::string big = randomText(3 << 20);
    ASSERT_TRUE(saveModelFile(path, "#one\n#two", big));
    EXPECT_EQ(load(path, &ok, &header, &model), "");
    EXPECT_TRUE(ok);
    // The missing line end after "#two" is supplied on the way through; without it the container
    // would continue the header line.
    EXPECT_EQ(header, "keep\n#one\n#two\n");
    EXPECT_EQ(model, big);
    ASSERT_TRUE(saveModelFile(path, "", ""));
    // With no header the container starts at byte 0, and an empty model still gets one.
    EXPECT_EQ(readFile(path).compare(0, 8, "!<arch>\n"), 0);
    load(path, &ok, &header, &model);
    EXPECT_TRUE(ok);
    EXPECT_EQ(header, "keep\n");
    EXPECT_EQ(model, "");
}

TEST_F(ModelFileTest, UnsealedArchiveReadableByAr) {
    SKIP_WITHOUT_TOOL("ar");
    EnvSetting seal(kModelSealKeyEnv, nullptr);
    std::string model;
    // Encoded without header lines, since ar expects its magic at the very start of the file.
    ASSERT_TRUE(encodeModelData(model_, model));
    writeFile(dir_.file("c.a"), model);
    std::string listing;
    ASSERT_EQ(testsupport::runCommand("cd " + dir_.path() + " && ar t c.a && ar x c.a model.0", &listing), 0);
    EXPECT_EQ(listing, "model.0\n");
    std::string member = readFile(dir_.file("model.0"));
    std::vector<char> out(model_.size() + 16);
    // Goes in as the room in the buffer and comes back as the length of the unpacked text, so the
    // spare 16 bytes are not compared.
    uLongf outLength = out.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLength,
                         reinterpret_cast<const Bytef*>(member.data()), member.size()),
              Z_OK);
    EXPECT_EQ(std::string(out.data(), outLength), model_);
}

TEST_F(ModelFileTest, SealedRoundTripAndKeys) {
    std::string pub = key("a.pub"), priv = key("a.key"), other = key("b.key");
    std::string path = dir_.file("s.model");
    {
        // The seal key is set only while saving, so the loads below depend on the open key alone.
        EnvSetting seal(kModelSealKeyEnv, &pub);
        bool ok;
        EXPECT_EQ(save(path, header_, model_, &ok), "");
        ASSERT_TRUE(ok);
    }
    std::string raw = readFile(path);
    // Sealing covers the model only: the header in front of this mark stays plain text.
    EXPECT_EQ(raw.compare(header_.size(), 8, "TSNSEAL1"), 0);
    EXPECT_EQ(raw.find("model_id"), std::string::npos);

    bool ok;
    std::string header, model;
    {
        EnvSetting open(kModelOpenKeyEnv, &priv);
        EXPECT_EQ(load(path, &ok, &header, &model), "");
        EXPECT_TRUE(ok);
        EXPECT_EQ(header, "keep\n" + header_);
        EXPECT_EQ(model, model_);
    }
    const std::string decodeError = "Failed to decode model data\n";
    {
        // With no open key the load has to fail with the same message as for a wrong or missing
        // key.
        EnvSetting open(kModelOpenKeyEnv, nullptr);
        EXPECT_EQ(load(path, &ok, &header, &model), decodeError);
        EXPECT_FALSE(ok);
        EXPECT_EQ(header, "keep\n");  // unchanged on failure
        EXPECT_EQ(model, "");
    }
    {
        EnvSetting open(kModelOpenKeyEnv, &other);
        EXPECT_EQ(load(path, &ok), decodeError);
        EXPECT_FALSE(ok);
    }
    {
        std::string missing = dir_.file("no-such-key");
        EnvSetting open(kModelOpenKeyEnv, &missing);
        EXPECT_EQ(load(path, &ok), decodeError);
    }
    {
        // Sealing with the private key file works too (it holds the public key); unsealed files stay readable
        // whatever key is set.
        EnvSetting seal(kModelSealKeyEnv, &priv), open(kModelOpenKeyEnv, &priv);
        ASSERT_TRUE(saveModelFile(path, header_, model_));
        EXPECT_EQ(load(path, &ok, nullptr, &model), "");
        EXPECT_EQ(model, model_);
        // Hides the seal key set above until the block ends; the open key stays set, so an
        // unsealed file is loaded while a key is present.
        EnvSetting noSeal(kModelSealKeyEnv, nullptr);
        ASSERT_TRUE(saveModelFile(path, header_, model_));
        EXPECT_EQ(load(path, &ok, nullptr, &model), "");
        EXPECT_TRUE(ok);
    }
}

TEST_F(ModelFileTest, CorruptData) {
    std::string pub = key("a.pub"), priv = key("a.key");
    EnvSetting open(kModelOpenKeyEnv, &priv);
    std::string model = randomText(5000);
    for (bool sealed : {false, true}) {
        // In the first round the null value clears the variable, so the same four kinds of damage
        // are tried on an unsealed file and then on a sealed one.
        EnvSetting seal(kModelSealKeyEnv, sealed ? &pub : nullptr);
        std::string path = dir_.file("c.model");
        ASSERT_TRUE(saveModelFile(path, header_, model));
        std::string good = readFile(path);
        struct Damage {
            const char* what;
            std::string bytes;
        } damages[] = {
            {"flipped byte", good},
            {"truncated", good.substr(0, good.size() - 20)},
            {"header only", header_},
            {"not a container", header_ + "plain text\n"},
        };
        // The exclusive or flips one bit, so the byte is sure to change. In the unsealed file this
        // hits compressed data: 5000 random characters out of 20 need about 4.3 bits each, roughly
        // 2700 bytes, far more than the 100 counted back from the end.
        damages[0].bytes[good.size() - 100] ^= 0x40;
        for (const Damage& d : damages) {
            writeFile(path, d.bytes);
            // Starts as true, so that a false afterwards must have come from the load.
            bool ok = true;
            EXPECT_EQ(load(path, &ok), "Failed to decode model data\n") << d.what << (sealed ? " sealed" : "");
            EXPECT_FALSE(ok);
        }
    }
}

TEST_F(ModelFileTest, MultipleMembersAreJoinedInOrder) {
    auto pack = [](const std::string& text) {
        // compressBound gives the largest size the compressed text can take; n then shrinks to the
        // size really used.
        std::vector<char> out(compressBound(text.size()));
        uLongf n = out.size();
        compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
        return std::string(out.data(), n);
    };
    auto archive = [](const std::vector<std::pair<std::string, std::string>>& members) {
        auto* buffer = new MallocIOHandle();
        ArchiveWriter writer(buffer);
        for (const auto& m : members) writer.add(m.first, m.second);
        EXPECT_EQ(writer.close(), 0);
        // Taken after close(), so that it includes whatever the writer puts out at the end, and
        // before the writer itself is destroyed.
        return buffer->str();
    };
    // Each part is compressed on its own, so decoding has to unpack the members one by one and
    // join the results.
    std::string data = archive({{"model.0", pack("first,")}, {"model.1", pack("second")}});
    std::string model;
    EXPECT_TRUE(decodeModelData(data.data(), data.size(), model));
    EXPECT_EQ(model, "first,second");
    // Members out of order, foreign members, or none at all are not a model.
    for (const auto& bad : {archive({{"model.1", pack("a")}, {"model.0", pack("b")}}),
                            archive({{"model.0", pack("a")}, {"other", pack("b")}}), archive({})}) {
        EXPECT_FALSE(decodeModelData(bad.data(), bad.size(), model));
    }
}

TEST_F(ModelFileTest, ModelInsideAnArchive) {
    EnvSetting seal(kModelSealKeyEnv, nullptr);
    std::string path = dir_.file("one.model");
    ASSERT_TRUE(saveModelFile(path, header_, model_));
    ArchiveWriter* writer = ArchiveWriter::create(dir_.file("bundle.ar").c_str());
    ASSERT_NE(writer, nullptr);
    writer->add("readme", std::string("text"));
    // The member is a whole model file, header lines included, so its own archive lies nested
    // inside the outer one.
    writer->add("germline.model", readFile(path));
    EXPECT_EQ(writer->close(), 0);
    delete writer;

    bool ok;
    std::string header, model;
    // The archive is named like a directory in the path, and the member after it.
    EXPECT_EQ(load(dir_.file("bundle.ar/germline.model"), &ok, &header, &model), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(header, "keep\n" + header_);
    EXPECT_EQ(model, model_);
    std::string missing = dir_.file("bundle.ar/absent.model");
    // An absent member is reported in the same words as an absent file.
    EXPECT_EQ(load(missing, &ok), "Failed to load model file " + missing + ": No such file or directory\n");
    EXPECT_FALSE(ok);
}

TEST_F(ModelFileTest, FileErrors) {
    bool ok;
    std::string missing = dir_.file("absent/x.model");
    EXPECT_EQ(load(missing, &ok), "Failed to load model file " + missing + ": No such file or directory\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(load("", &ok), "Failed to load model file : No such file or directory\n");
    EXPECT_FALSE(ok);

    EnvSetting seal(kModelSealKeyEnv, nullptr);
    EXPECT_EQ(save(missing, header_, model_, &ok),
              "Failed to create model file " + missing + ": No such file or directory\n");
    EXPECT_FALSE(ok);
    // On Linux this device can be opened but fails writes for lack of space, which reaches the
    // error path after a successful open. The check is skipped where the device cannot be written.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(save("/dev/full", header_, model_, &ok),
                  "Failed to write to model file /dev/full: No space left on device\n");
        EXPECT_FALSE(ok);
    }
    // A header line the reader could not tell from the model.
    std::string path = dir_.file("h.model");
    // The second line does not start with "#", so a reader would take it for the start of the
    // model.
    EXPECT_EQ(save(path, "#ok\nnot a comment\n", model_, &ok), "Failed to encode model data\n");
    EXPECT_FALSE(ok);
    // A seal key that is named but unusable: nothing is written, rather than an unsealed file.
    std::string badKey = dir_.file("missing.pub");
    EnvSetting badSeal(kModelSealKeyEnv, &badKey);
    EXPECT_EQ(save(path, header_, model_, &ok), "Failed to encode model data\n");
    EXPECT_FALSE(ok);
    // Covers both refused saves above, as they were given the same path.
    EXPECT_FALSE(std::filesystem::exists(path));
}
