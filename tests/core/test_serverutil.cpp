/*
 * Checks, for each server key in one data table, the display name, quality list and language list
 * that ServerUtil returns, and that every key in the table gets the same two graphics backends.
 * Rows cover keys that ServerUtil's table knows and keys it does not; for the latter, the name is
 * built from the key itself.
 */
#include "serverutil.h"
#include "testenv.h"

#include <QtTest>

class ServerUtilTest : public QObject
{
    Q_OBJECT

private slots:
    void facts_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QStringList>("qualities");
        QTest::addColumn<QStringList>("languages");

        const QStringList low{"low"};
        // Each row passes its test name and then the four columns, in the order they were added
        // above.
        auto row = [](const char* name, const QString& key, const QString& displayName,
                      const QStringList& qualities, const QStringList& languages) {
            QTest::newRow(name) << key << displayName << qualities << languages;
        };
        // Known keys take their name from ServerUtil's table, with quality and language lists set
        // per server; of these rows, only fizzwick offers "high".
        row("plumtart", "plumtart", "Plum Tart", low, {"english", "german"});
        row("wumbletransfer", "wumbletransfer", "Wumble Transfer", low, {"english"});
        row("hailpuff", "hailpuff", "Hailpuff", low, {"english", "french"});
        row("fizzwick", "fizzwick", "Fizzwick", {"low", "high"}, {"english", "japanese"});
        // A key outside the table has its first letter upper-cased, e.g. "moonbake" gives
        // "Moonbake", and gets only "low" and "english".
        row("unknown key", "moonbake", "Moonbake", low, {"english"});
        // Keys compare exactly: another case is another server.
        row("capitalised table key", "Plumtart", "Plumtart", low, {"english"});
        row("upper-case fizzwick", "FIZZWICK", "FIZZWICK", low, {"english"});
        row("table key with blank", "plumtart ", "Plumtart ", low, {"english"});
        // A digit has no upper case, so the name equals the key; the empty key likewise gives an
        // empty name.
        row("digit first", "9lives", "9lives", low, {"english"});
        row("non-Latin first letter", QString::fromUtf8("éclair"), QString::fromUtf8("Éclair"), low,
            {"english"});
        row("one letter", "x", "X", low, {"english"});
        row("empty key", QString(), QString(), low, {"english"});
    }

    void facts()
    {
        QFETCH(QString, key);
        QFETCH(QString, displayName);
        QFETCH(QStringList, qualities);
        QFETCH(QStringList, languages);

        QCOMPARE(ServerUtil::getDisplayName(key), displayName);
        QCOMPARE(ServerUtil::availableQualities(key), qualities);
        QCOMPARE(ServerUtil::availableLanguages(key), languages);
        // In every row the backend list is the same, whatever the key.
        QCOMPARE(ServerUtil::availableGraphicsBackends(key), (QStringList{"metal", "opengl"}));
    }
};

BRINDLEMOOR_TEST_MAIN(ServerUtilTest)
#include "test_serverutil.moc"
