#include "release/signature.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace {
const QByteArray kPrehashed = QByteArrayLiteral("ED");
const QByteArray kLegacy = QByteArrayLiteral("Ed");
const QByteArray kUntrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrustedPrefix = QByteArrayLiteral("trusted comment: ");
constexpr int kPublicKeyBlobBytes = 2 + kKeyIdBytes + kEd25519PublicKeyBytes;
constexpr int kSignatureBlobBytes = 2 + kKeyIdBytes + kEd25519SignatureBytes;
constexpr qint64 kSecondsPerDay = 86400;

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

QString utcDate(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd"));
}

bool decodeBase64(const QByteArray &text, QByteArray &out)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    out = *decoded;
    return true;
}

QByteArray blake2b512(const QByteArray &data)
{
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.constData(), size_t(data.size())) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message,
                   const QByteArray &signature)
{
    Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        size_t(publicKey.size())));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

QByteArray ed25519Sign(const QByteArray &seed, const QByteArray &message)
{
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char *>(seed.constData()),
                                          size_t(seed.size())));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return QByteArray();
    QByteArray signature(kEd25519SignatureBytes, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        length != size_t(kEd25519SignatureBytes))
        return QByteArray();
    return signature;
}

// The secret key's seed and public key, with a key id derived from the public key.
ReleaseSecretKeyResult secretKeyFrom(EVP_PKEY *pkey)
{
    ReleaseSecretKeyResult result;
    size_t seedLength = kEd25519SeedBytes;
    size_t publicLength = kEd25519PublicKeyBytes;
    QByteArray seed(kEd25519SeedBytes, Qt::Uninitialized);
    QByteArray publicKey(kEd25519PublicKeyBytes, Qt::Uninitialized);
    if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char *>(seed.data()),
                                     &seedLength) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char *>(publicKey.data()),
                                    &publicLength) != 1 ||
        seedLength != size_t(kEd25519SeedBytes) || publicLength != size_t(kEd25519PublicKeyBytes)) {
        result.error = QStringLiteral("Secret key is not an Ed25519 key.");
        return result;
    }
    result.key.seed = seed;
    result.key.publicKey.key = publicKey;
    result.key.publicKey.keyId = blake2b512(publicKey).left(kKeyIdBytes);
    return result;
}
} // namespace

ReleasePublicKeyResult parseReleasePublicKey(const QString &text)
{
    ReleasePublicKeyResult result;
    // The key is the last non-blank line; a comment line before it is not trusted.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString line;
    for (auto it = lines.crbegin(); it != lines.crend() && line.isEmpty(); ++it)
        line = it->trimmed();
    QByteArray blob;
    if (line.isEmpty() || !decodeBase64(line.toLatin1(), blob) ||
        blob.size() != kPublicKeyBlobBytes) {
        result.error = QStringLiteral("Public key is not a minisign public key: %1").arg(line);
        return result;
    }
    if (blob.left(2) != kLegacy) {
        result.error = QStringLiteral("Public key is not an Ed25519 key: %1").arg(line);
        return result;
    }
    result.key.keyId = blob.mid(2, kKeyIdBytes);
    result.key.key = blob.mid(2 + kKeyIdBytes);
    return result;
}

QList<ReleasePublicKey> parseReleasePublicKeys(const QString &text, QString *error)
{
    QList<ReleasePublicKey> keys;
    for (const QString &piece : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (piece.trimmed().isEmpty())
            continue;
        const ReleasePublicKeyResult parsed = parseReleasePublicKey(piece);
        if (!parsed.error.isEmpty()) {
            if (error)
                *error = parsed.error;
            return {};
        }
        keys.append(parsed.key);
    }
    return keys;
}

QString publicKeyLine(const ReleasePublicKey &key)
{
    return QString::fromLatin1((kLegacy + key.keyId + key.key).toBase64());
}

QString publicKeyFileText(const ReleasePublicKey &key)
{
    return QStringLiteral("untrusted comment: minisign public key %1\n%2\n")
        .arg(keyIdText(key.keyId), publicKeyLine(key));
}

QString keyIdText(const QByteArray &keyId)
{
    QByteArray reversed;
    for (auto it = keyId.crbegin(); it != keyId.crend(); ++it)
        reversed.append(*it);
    return QString::fromLatin1(reversed.toHex().toUpper());
}

ReleaseSignatureResult parseReleaseSignature(const QByteArray &file)
{
    ReleaseSignatureResult result;
    QByteArray text = file;
    if (text.endsWith('\n'))
        text.chop(1);
    QList<QByteArray> lines = text.split('\n');
    // A host or a checkout that turned line ends into "\r\n" changes nothing that is signed.
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    if (lines.size() != 4) {
        result.error = QStringLiteral("the signature file has %1 lines, not 4").arg(lines.size());
        return result;
    }
    if (!lines[0].startsWith(kUntrustedPrefix)) {
        result.error = QStringLiteral("line 1 is not an untrusted comment");
        return result;
    }
    QByteArray blob;
    if (!decodeBase64(lines[1], blob) || blob.size() != kSignatureBlobBytes) {
        result.error = QStringLiteral("line 2 is not a signature");
        return result;
    }
    if (!lines[2].startsWith(kTrustedPrefix)) {
        result.error = QStringLiteral("line 3 is not a trusted comment");
        return result;
    }
    QByteArray global;
    if (!decodeBase64(lines[3], global) || global.size() != kEd25519SignatureBytes) {
        result.error = QStringLiteral("line 4 is not a global signature");
        return result;
    }
    result.signature.algorithm = blob.left(2);
    result.signature.keyId = blob.mid(2, kKeyIdBytes);
    result.signature.signature = blob.mid(2 + kKeyIdBytes);
    result.signature.trustedComment = lines[2].mid(kTrustedPrefix.size());
    result.signature.globalSignature = global;
    return result;
}

QString trustedCommentField(const QByteArray &comment, const QString &name, bool *present)
{
    const QString prefix = name + QLatin1Char(':');
    for (const QByteArray &field : comment.split('\t')) {
        const QString text = QString::fromUtf8(field);
        if (text.startsWith(prefix)) {
            if (present)
                *present = true;
            return text.mid(prefix.size());
        }
    }
    if (present)
        *present = false;
    return QString();
}

SignatureVerification verifyReleaseSignature(const QByteArray &data,
                                             const QByteArray &signatureFile,
                                             const QList<ReleasePublicKey> &keys,
                                             const QString &fileName)
{
    SignatureVerification result;
    const ReleaseSignatureResult parsed = parseReleaseSignature(signatureFile);
    if (!parsed.error.isEmpty()) {
        result.error = parsed.error;
        return result;
    }
    const ReleaseSignature &s = parsed.signature;
    if (s.algorithm != kPrehashed && s.algorithm != kLegacy) {
        result.error = QStringLiteral("unknown signature algorithm '%1'")
                           .arg(QString::fromLatin1(s.algorithm.toHex()));
        return result;
    }
    const ReleasePublicKey *key = nullptr;
    for (const ReleasePublicKey &candidate : keys)
        if (candidate.keyId == s.keyId)
            key = &candidate;
    if (!key) {
        result.error = QStringLiteral("key id %1 is not a configured key").arg(keyIdText(s.keyId));
        return result;
    }
    const QByteArray signedBytes = s.algorithm == kPrehashed ? blake2b512(data) : data;
    if (signedBytes.isNull() || !ed25519Verify(key->key, signedBytes, s.signature)) {
        result.error = QStringLiteral("the signature does not match the data (key id %1)")
                           .arg(keyIdText(s.keyId));
        return result;
    }
    if (!ed25519Verify(key->key, s.signature + s.trustedComment, s.globalSignature)) {
        result.error = QStringLiteral("the global signature does not match the trusted comment");
        return result;
    }
    bool hasTimestamp = false;
    bool hasFile = false;
    const QString timestamp =
        trustedCommentField(s.trustedComment, QStringLiteral("timestamp"), &hasTimestamp);
    const QString file = trustedCommentField(s.trustedComment, QStringLiteral("file"), &hasFile);
    bool numeric = false;
    const qint64 seconds = timestamp.toLongLong(&numeric);
    if (!hasTimestamp || !hasFile || !numeric || seconds < 0) {
        result.error = QStringLiteral("the trusted comment lacks a timestamp or a file: %1")
                           .arg(QString::fromUtf8(s.trustedComment));
        return result;
    }
    if (seconds > kMaxSignatureTimestamp) {
        result.error = QStringLiteral("the timestamp %1 is out of range").arg(timestamp);
        return result;
    }
    if (file != fileName) {
        result.error = QStringLiteral("the signature is for '%1', not '%2'").arg(file, fileName);
        return result;
    }
    result.timestamp = seconds;
    result.keyId = s.keyId;
    return result;
}

SignatureFreshness checkSignatureFreshness(qint64 timestamp, qint64 accepted, int maxAgeDays,
                                           qint64 nowSecs)
{
    SignatureFreshness result;
    // Bounded first, so that no sum below can overflow.
    timestamp = qBound<qint64>(0, timestamp, kMaxSignatureTimestamp);
    maxAgeDays = qMax(0, maxAgeDays);
    if (timestamp > nowSecs + kSignatureClockSkewSecs) {
        result.message =
            QStringLiteral("Release data is dated in the future: %1.").arg(utcDate(timestamp));
        result.detail = QStringLiteral("timestamp %1 is more than a day after the local clock %2")
                            .arg(timestamp)
                            .arg(nowSecs);
        return result;
    }
    if (timestamp < accepted) {
        result.message =
            QStringLiteral("Release data is older than release data already accepted.");
        result.detail = QStringLiteral("timestamp %1 is older than the accepted %2")
                            .arg(timestamp)
                            .arg(accepted);
        return result;
    }
    if (maxAgeDays > 0) {
        const qint64 expiresAt = timestamp + qint64(maxAgeDays) * kSecondsPerDay;
        if (expiresAt < nowSecs) {
            result.message = QStringLiteral("Release data expired on %1.").arg(utcDate(expiresAt));
            result.detail = QStringLiteral("timestamp %1 is more than %2 days before %3")
                                .arg(timestamp)
                                .arg(maxAgeDays)
                                .arg(nowSecs);
        }
    }
    return result;
}

QString signedFileNameForUrl(const QString &url)
{
    const QString path = QUrl(url).path();
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

ReleaseSecretKeyResult generateReleaseSecretKey()
{
    EVP_PKEY *raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        ReleaseSecretKeyResult failed;
        failed.error = QStringLiteral("Unable to generate an Ed25519 key.");
        return failed;
    }
    Pkey key(raw);
    return secretKeyFrom(key.get());
}

namespace {
// Hands OpenSSL the passphrase given, never its own terminal prompt.
int givenPassphrase(char *buffer, int size, int, void *user)
{
    const QByteArray *passphrase = static_cast<const QByteArray *>(user);
    if (!passphrase || passphrase->isEmpty() || passphrase->size() > size)
        return -1;
    memcpy(buffer, passphrase->constData(), size_t(passphrase->size()));
    return int(passphrase->size());
}

// scrypt at N = 2^14, r = 8: 16 MiB, the most OpenSSL reads back by default
// (its limit is 32 MiB), so `openssl pkey` opens the file too.
constexpr uint64_t kScryptN = 1 << 14;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 4;
} // namespace

bool isEncryptedSecretKey(const QByteArray &pem)
{
    return pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") ||
           pem.contains("Proc-Type: 4,ENCRYPTED");
}

ReleaseSecretKeyResult parseReleaseSecretKey(const QByteArray &pem, const QByteArray &passphrase)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    QByteArray given = passphrase;
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, givenPassphrase, &given) : nullptr);
    if (!key) {
        ReleaseSecretKeyResult failed;
        if (isEncryptedSecretKey(pem))
            failed.error =
                passphrase.isEmpty()
                    ? QStringLiteral("Secret key is encrypted and no passphrase was given.")
                    : QStringLiteral("The passphrase does not open the secret key.");
        else
            failed.error = QStringLiteral("Secret key is not a PEM private key.");
        return failed;
    }
    return secretKeyFrom(key.get());
}

ReleaseSecretKeyResult readReleaseSecretKey(const QString &path, const QByteArray &passphrase)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ReleaseSecretKeyResult failed;
        failed.error =
            QStringLiteral("Unable to read secret key '%1': %2.").arg(path, file.errorString());
        return failed;
    }
    ReleaseSecretKeyResult result = parseReleaseSecretKey(file.readAll(), passphrase);
    if (!result.error.isEmpty())
        result.error = QStringLiteral("%1 (%2)").arg(result.error, path);
    return result;
}

QByteArray secretKeyPem(const ReleaseSecretKey &key, const QByteArray &passphrase)
{
    Pkey pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.seed.constData()),
        size_t(key.seed.size())));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio)
        return QByteArray();
    if (passphrase.isEmpty()) {
        if (PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) != 1)
            return QByteArray();
    } else {
        // PKCS#8 with PBES2: scrypt for the key, AES-256-CBC for the data.
        X509_ALGOR *pbe = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, kScryptN,
                                                kScryptR, kScryptP);
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
            EVP_PKEY2PKCS8(pkey.get()), &PKCS8_PRIV_KEY_INFO_free);
        X509_SIG *sealed = pbe && info ? PKCS8_set0_pbe(passphrase.constData(),
                                                        int(passphrase.size()), info.get(), pbe)
                                       : nullptr;
        if (!sealed) {
            X509_ALGOR_free(pbe); // owned by the sealed key only once that exists
            return QByteArray();
        }
        const int written = PEM_write_bio_PKCS8(bio.get(), sealed);
        X509_SIG_free(sealed);
        if (written != 1)
            return QByteArray();
    }
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}

QByteArray defaultTrustedComment(const QString &fileName, qint64 timestampSecs)
{
    return QStringLiteral("timestamp:%1\tfile:%2\thashed")
        .arg(timestampSecs)
        .arg(fileName)
        .toUtf8();
}

QByteArray signReleaseData(const QByteArray &data, const ReleaseSecretKey &key,
                           const QByteArray &trustedComment, QString *error)
{
    const QByteArray signature = ed25519Sign(key.seed, blake2b512(data));
    const QByteArray global =
        signature.isEmpty() ? QByteArray() : ed25519Sign(key.seed, signature + trustedComment);
    if (global.isEmpty() || trustedComment.contains('\n')) {
        if (error)
            *error = QStringLiteral("Unable to sign release data.");
        return QByteArray();
    }
    QByteArray file;
    file += kUntrustedPrefix + "signature from ivra-release secret key\n";
    file += (kPrehashed + key.publicKey.keyId + signature).toBase64() + '\n';
    file += kTrustedPrefix + trustedComment + '\n';
    file += global.toBase64() + '\n';
    return file;
}
