// Signature formats and the release tool's signing, checked against the
// minisign tool both ways.
#include "release/signature.h"
#include "storage/gatewaystate.h"
#include "support/testutil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

using namespace TestUtil;

namespace {
const QString kKeys = QStringLiteral(IVRA_TEST_KEYS_DIR);

struct Run
{
    int exitCode = -1;
    QString out;
};

Run run(const QString &program, const QStringList &args,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

QString releaseTool()
{
    return qEnvironmentVariable("IVRA_TEST_BINARY_DIR") + QStringLiteral("/ivra-release");
}

QList<ReleasePublicKey> keysFrom(const QString &file)
{
    return parseReleasePublicKeys(QString::fromUtf8(readFile(file)));
}
} // namespace

class SignatureTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void publicKeys()
    {
        const QString a = QString::fromUtf8(readFile(kKeys + "/ivra-test-a.pub"));
        const QString m = QString::fromUtf8(readFile(kKeys + "/minisign-test.pub"));
        const QString lineA = a.split('\n').at(1);
        const QString lineM = m.split('\n').at(1);
        QString error;
        QCOMPARE(parseReleasePublicKeys(" " + lineA + " ; ;" + lineM + ";", &error).size(), 2);
        QVERIFY(error.isEmpty());
        // The whole file parses to the same key as its line, and prints back the same.
        QCOMPARE(publicKeyFileText(parseReleasePublicKey(a).key), a);
        QCOMPARE(keyIdText(parseReleasePublicKey(m).key.keyId),
                 m.split('\n').first().split(' ').last());
        for (const QString &bad :
             {lineA.left(40), QString("RWxx"), QString(lineA).replace(0, 2, "RU")}) {
            QVERIFY(parseReleasePublicKeys(lineM + ";" + bad, &error).isEmpty());
            QVERIFY(!error.isEmpty());
        }
    }

    // minisign's default (prehashed) and legacy signatures, and a Windows line end.
    void minisignSignaturesVerify()
    {
        QTemporaryDir dir;
        const QString manifest = dir.filePath("client-ivra-demo.json");
        QVERIFY(writeFile(manifest, clientManifest()));
        const auto keys = keysFrom(kKeys + "/minisign-test.pub");
        for (const QStringList &extra : {QStringList(), QStringList{"-l"}}) {
            const Run signedRun =
                run("minisign",
                    QStringList{"-S", "-s", kKeys + "/minisign-test.key", "-m", manifest} + extra);
            QVERIFY2(signedRun.exitCode == 0, qPrintable(signedRun.out));
            const QByteArray signature = readFile(manifest + ".minisig");
            const SignatureVerification v =
                verifyReleaseSignature(clientManifest(), signature, keys, "client-ivra-demo.json");
            QVERIFY2(v.error.isEmpty(), qPrintable(v.error));
            QVERIFY(qAbs(v.timestamp - QDateTime::currentSecsSinceEpoch()) < 600);
            QVERIFY(verifyReleaseSignature(clientManifest(),
                                           QByteArray(signature).replace('\n', "\r\n"), keys,
                                           "client-ivra-demo.json")
                        .error.isEmpty());
        }
    }

    void freshness()
    {
        const qint64 day = 86400;
        const qint64 t = 1800000000;
        QVERIFY(checkSignatureFreshness(t, t, 0, t + 1000 * day).message.isEmpty());
        QVERIFY(checkSignatureFreshness(t, 0, 0, t).message.isEmpty());
        QCOMPARE(checkSignatureFreshness(t - 1, t, 0, t).message,
                 QStringLiteral("Release data is older than release data already accepted."));
        // Exactly the maximum age is still fresh; a second more is not.
        QVERIFY(checkSignatureFreshness(t, 0, 7, t + 7 * day).message.isEmpty());
        QCOMPARE(checkSignatureFreshness(t, 0, 7, t + 7 * day + 1).message,
                 QStringLiteral("Release data expired on 2027-01-22."));
        // A rollback is reported as such even when it has expired too.
        QVERIFY(checkSignatureFreshness(t - 1, t, 7, t + 99 * day).message.contains("older"));
        // Up to a day ahead of the clock is skew; more is a date in the future,
        // refused before anything else, and no number overflows the arithmetic.
        QVERIFY(checkSignatureFreshness(t + day, 0, 7, t).message.isEmpty());
        QCOMPARE(checkSignatureFreshness(253402300799, t, 30, t).message,
                 QStringLiteral("Release data is dated in the future: 9999-12-31."));
        QCOMPARE(checkSignatureFreshness(std::numeric_limits<qint64>::max(), 0, 30, t).message,
                 QStringLiteral("Release data is dated in the future: %1.")
                     .arg(QDateTime::fromSecsSinceEpoch(kMaxSignatureTimestamp, Qt::UTC)
                              .toString("yyyy-MM-dd")));
        QCOMPARE(checkSignatureFreshness(0, 0, std::numeric_limits<int>::max(), t).message,
                 QString());
    }

    // Per manifest file and per key: a key no longer trusted takes what it
    // signed with it, an entry of a state file that named no key stands for
    // every trusted key, and nothing dated in the future is believed.
    void stateRemembersTimestamps()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("gateway-state.json");
        const qint64 now = 1800000000;
        const QString file = "gateway-demo.json";
        GatewayState state;
        QVERIFY(saveGatewayState(path, state));
        QVERIFY(!readFile(path).contains("manifestTimestamps"));
        QVERIFY(rememberManifestTimestamp(state, file, "KEYA", now - 10));
        QVERIFY(!rememberManifestTimestamp(state, file, "KEYA", now - 10));
        QVERIFY(!rememberManifestTimestamp(state, file, "KEYA", now - 20));
        QVERIFY(rememberManifestTimestamp(state, file, "KEYB", now - 5));
        QCOMPARE(acceptedManifestTimestamp(state, file, {"KEYA", "KEYB"}, now), now - 5);
        QCOMPARE(acceptedManifestTimestamp(state, file, {"KEYA"}, now), now - 10);
        QCOMPARE(acceptedManifestTimestamp(state, file, {}, now), 0);
        // The largest whole number a JSON number keeps exactly survives a save.
        QVERIFY(rememberManifestTimestamp(state, "big.json", "KEYA", kMaxSignatureTimestamp));
        QVERIFY(saveGatewayState(path, state));
        QCOMPARE(loadGatewayState(path).state.manifestTimestamps, state.manifestTimestamps);
        dropUntrustedTimestamps(state, {"KEYA"}, now);
        QCOMPARE(state.manifestTimestamps,
                 (QMap<QString, QMap<QString, qint64>>{{file, {{"KEYA", now - 10}}}}));

        // Today's form, with no key: it stands for every trusted key until replaced.
        QVERIFY(writeFile(path, R"({"manifestTimestamps": {"a": "5", "b": -1, "c": 1.5, "d": 7,
            "e": 9007199254740992, "f": {"KEYA": 9, "KEYB": "x"}}})"));
        state = loadGatewayState(path).state;
        QCOMPARE(state.manifestTimestamps,
                 (QMap<QString, QMap<QString, qint64>>{{"d", {{"", 7}}}, {"f", {{"KEYA", 9}}}}));
        QCOMPARE(acceptedManifestTimestamp(state, "d", {"KEYZ"}, now), 7);
        QVERIFY(rememberManifestTimestamp(state, "d", "KEYZ", 8));
        QCOMPARE(state.manifestTimestamps.value("d"), (QMap<QString, qint64>{{"KEYZ", 8}}));
        // A timestamp more than a day ahead of the clock is not believed.
        QVERIFY(rememberManifestTimestamp(state, "d", "KEYA", now + 86401));
        QCOMPARE(acceptedManifestTimestamp(state, "d", {"KEYA", "KEYZ"}, now), 8);
    }

    // keygen, signed publishing, sign and check, through the real tool, with
    // minisign verifying what it signed.
    void releaseToolSigns()
    {
        QTemporaryDir dir;
        const QString secret = dir.filePath("keys/release.key");
        const QString pub = dir.filePath("release.pub");
        // Neither a terminal to ask on nor a passphrase given: no key unencrypted unasked.
        Run r = run(releaseTool(), {"keygen", "--secret-key", secret, "--public-key", pub});
        QVERIFY2(r.exitCode == 1 && r.out.contains("give --no-passphrase for an unencrypted key"),
                 qPrintable(r.out));
        QVERIFY(!QFile::exists(secret) && !QFile::exists(pub));
        r = run(releaseTool(),
                {"keygen", "--secret-key", secret, "--public-key", pub, "--no-passphrase"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        QVERIFY(r.out.contains("IVRA_RELEASE_PUBLIC_KEYS=RW"));
        // Readable by its owner only.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFile::permissions(secret) & QFileDevice::ReadOwner);
        QVERIFY(!(QFile::permissions(secret) & others));
        const QByteArray key = readFile(secret);
        r = run(releaseTool(), {"keygen", "--secret-key", secret, "--public-key", pub});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(readFile(secret), key);
        // Neither key is ever written over without --force: not a new public key over the
        // secret one, nor both keys into one file.
        const QString other = dir.filePath("other.key");
        for (const QStringList &paths : {QStringList{other, secret}, QStringList{other, other}}) {
            r = run(releaseTool(), {"keygen", "--secret-key", paths.at(0), "--public-key",
                                    paths.at(1), "--no-passphrase"});
            QVERIFY2(r.exitCode == 1, qPrintable(r.out));
            QCOMPARE(readFile(secret), key);
            QVERIFY(!QFile::exists(other));
        }

        const QString tree = dir.filePath("tree");
        const QString source = dir.filePath("client");
        QVERIFY(writeFile(source + "/bin/client", "#!/bin/sh\n"));
        QFile::setPermissions(source + "/bin/client", QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
        QVERIFY(writeFile(dir.filePath("setup.exe"), "installer"));
        const QString base = "https://releases.example";
        r = run(releaseTool(), {"client", "--tree", tree, "--base-url", base, "--product",
                                "ivra-demo", "--channel", "stable", "--version", "1.0.0", "--exe",
                                "bin/client", "--from-folder", source, "--secret-key", secret});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        r = run(releaseTool(), {"gateway", "--tree", tree, "--base-url", base, "--edition", "demo",
                                "--channel", "stable", "--version", "2026.1024.1", "--installer",
                                dir.filePath("setup.exe"), "--secret-key", secret});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        const QString manifests = tree + "/releases/manifests/";
        for (const QString name : {"client-ivra-demo.json", "gateway-demo.json"}) {
            r = run("minisign", {"-V", "-p", pub, "-m", manifests + name});
            QVERIFY2(r.exitCode == 0, qPrintable(r.out));
            QVERIFY(r.out.contains("file:" + name));
        }
        const QStringList check{"check", "--tree", tree, "--base-url", base, "--public-key"};
        r = run(releaseTool(), check + QStringList{pub});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        // The key line itself works as well as the file.
        r = run(releaseTool(),
                check + QStringList{QString::fromUtf8(readFile(pub)).split('\n')[1]});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        r = run(releaseTool(), check + QStringList{kKeys + "/ivra-test-b.pub"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.contains("is not a configured key"), qPrintable(r.out));

        // Re-signing keeps the manifest and moves the timestamp on.
        const QByteArray manifest = readFile(manifests + "gateway-demo.json");
        const QByteArray before = readFile(manifests + "gateway-demo.json.minisig");
        QTest::qWait(1100);
        r = run(releaseTool(), {"sign", "--tree", tree, "--secret-key", secret});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out));
        QCOMPARE(readFile(manifests + "gateway-demo.json"), manifest);
        const auto keys = keysFrom(pub);
        QVERIFY(verifyReleaseSignature(manifest, readFile(manifests + "gateway-demo.json.minisig"),
                                       keys, "gateway-demo.json")
                    .timestamp >
                verifyReleaseSignature(manifest, before, keys, "gateway-demo.json").timestamp);

        // A changed manifest, and then a missing signature, are refused.
        QVERIFY(writeFile(manifests + "gateway-demo.json", manifest + " "));
        r = run(releaseTool(), check + QStringList{pub});
        QVERIFY2(r.exitCode == 1 && r.out.contains("does not match the data"), qPrintable(r.out));
        QVERIFY(writeFile(manifests + "gateway-demo.json", manifest));
        QVERIFY(QFile::remove(manifests + "client-ivra-demo.json.minisig"));
        r = run(releaseTool(), check + QStringList{pub});
        QVERIFY2(r.exitCode == 1 && r.out.contains("is not signed"), qPrintable(r.out));
    }

    // Secret keys encrypted with a passphrase (PKCS#8, scrypt): from the
    // environment for scripts, asked on a terminal by default; a wrong or
    // missing passphrase opens nothing, and OpenSSL reads the file too.
    void encryptedSecretKeys()
    {
        QTemporaryDir dir;
        const QString secret = dir.filePath("enc.key");
        const QString pub = dir.filePath("enc.pub");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("IVRA_RELEASE_PASSPHRASE", "correct horse");
        Run r = run(releaseTool(), {"keygen", "--secret-key", secret, "--public-key", pub},
                    environment);
        QVERIFY2(r.exitCode == 0 && r.out.contains("(encrypted with your passphrase)"),
                 qPrintable(r.out));
        const QByteArray pem = readFile(secret);
        QVERIFY(pem.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        const QString line = QString::fromUtf8(readFile(pub)).split('\n')[1];
        QVERIFY2(r.out.contains("\ncmake -S . -B build -DIVRA_RELEASE_PUBLIC_KEYS=" + line + "\n"),
                 qPrintable(r.out));
        const ReleaseSecretKeyResult opened = parseReleaseSecretKey(pem, "correct horse");
        QCOMPARE(opened.error, QString());
        QCOMPARE(opened.key.publicKey.keyId, keysFrom(pub).first().keyId);
        QCOMPARE(parseReleaseSecretKey(pem, "wrong horse").error,
                 QStringLiteral("The passphrase does not open the secret key."));
        r = run(
            "openssl",
            {"pkey", "-in", secret, "-passin", "env:IVRA_RELEASE_PASSPHRASE", "-noout", "-text"},
            environment);
        QVERIFY2(r.exitCode == 0 && r.out.contains("ED25519"), qPrintable(r.out));

        // The tool signs with it only when the passphrase opens it.
        const QString tree = dir.filePath("tree");
        QVERIFY(writeFile(tree + "/releases/manifests/gateway-demo.json", "{}"));
        environment.insert("IVRA_RELEASE_PASSPHRASE", "wrong horse");
        r = run(releaseTool(), {"sign", "--tree", tree, "--secret-key", secret}, environment);
        QVERIFY2(r.exitCode == 1 && r.out.contains("The passphrase does not open the secret key."),
                 qPrintable(r.out));
        environment.remove("IVRA_RELEASE_PASSPHRASE");
        r = run(releaseTool(), {"sign", "--tree", tree, "--secret-key", secret}, environment);
        QVERIFY2(r.exitCode == 1 && r.out.contains("is encrypted: set IVRA_RELEASE_PASSPHRASE or "
                                                   "run the tool on a terminal."),
                 qPrintable(r.out));
        QVERIFY(!QFileInfo::exists(tree + "/releases/manifests/gateway-demo.json.minisig"));

        // On a terminal (script(1) gives the tool one), keygen asks twice and
        // sign asks once.
        const QString onTerminal = dir.filePath("tty.key");
        auto typed = [&](const QString &passphrases, const QString &command) {
            QProcess shell;
            shell.setProcessEnvironment(environment);
            shell.start("script", {"-qec", command, "/dev/null"});
            shell.write(passphrases.toUtf8());
            shell.closeWriteChannel();
            shell.waitForFinished(60000);
            return Run{shell.exitCode(), QString::fromUtf8(shell.readAll())};
        };
        r = typed("tty horse\ntty horse\n",
                  QStringLiteral("%1 keygen --secret-key %2 --public-key %3")
                      .arg(releaseTool(), onTerminal, dir.filePath("tty.pub")));
        QVERIFY2(r.exitCode == 0 && r.out.contains("Passphrase for the new secret key"),
                 qPrintable(r.out));
        QCOMPARE(parseReleaseSecretKey(readFile(onTerminal), "tty horse").error, QString());
        r = typed("tty horse\n", QStringLiteral("%1 sign --tree %2 --secret-key %3")
                                     .arg(releaseTool(), tree, onTerminal));
        QVERIFY2(r.exitCode == 0 && r.out.contains("signed "), qPrintable(r.out));

        // Scripts that want an unencrypted key say so.
        r = run(releaseTool(), {"keygen", "--secret-key", secret, "--public-key", pub, "--force",
                                "--no-passphrase"});
        QVERIFY2(r.exitCode == 0 && r.out.contains("(not encrypted"), qPrintable(r.out));
        QVERIFY(readFile(secret).startsWith("-----BEGIN PRIVATE KEY-----"));
    }
};

QTEST_MAIN(SignatureTest)
#include "tst_signature.moc"
