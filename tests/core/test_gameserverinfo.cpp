/*
 * Tests how GameServerInfo turns one JSON object from the server list into a record. describe()
 * flattens a record into "field=value" strings, and defaultsWith() builds the expected strings
 * from the default record plus a few changed fields, so each data row names only what differs from
 * the default. fromElement() wraps a fixture in an array and takes its only element with
 * toObject(), so an element that is not an object arrives as an empty object. The rows cover
 * status, date, population, manifest and URL parsing, every member given each wrong JSON type, a
 * very large object, and copies that outlive their source.
 */
#include "fixtures.h"
#include "gameserverinfo.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>
#include <memory>

namespace {

// Every field as "name=value", so a failed comparison names the field.
QStringList describe(const GameServerInfo& s)
{
    // toEncoded() gives the percent-encoded form, so a URL read tolerantly shows as stored, with a
    // space as %20.
    auto url = [](const QUrl& u) { return QString::fromUtf8(u.toEncoded()); };
    return {"id=" + s.id,
            "name=" + s.name,
            "gameEndpoint=" + s.gameEndpoint,
            "date=" + (s.date.isNull() ? QStringLiteral("null") : s.date.toString(Qt::ISODate)),
            QStringLiteral("online=") + (s.online ? "true" : "false"),
            "neutralIcon=" + url(s.neutralIcon),
            "hoverIcon=" + url(s.hoverIcon),
            "clickedIcon=" + url(s.clickedIcon),
            "disabledIcon=" + url(s.disabledIcon),
            "manifestUrl=" + url(s.manifestUrl),
            "population=" + QString::number(s.population)};
}

// The default record with the given "field=value" entries in place of its own.
QStringList defaultsWith(const QStringList& changes)
{
    // Starts from the default record's strings in describe()'s order, so only the fields named in
    // changes can differ.
    QStringList fields = describe(GameServerInfo());
    for (const QString& change : changes) {
        // The prefix is the text before the first '=' with the '=' kept, so "name=plumtart" gives
        // "name=", which cannot match "neutralIcon=...".
        const QString prefix = change.section(QLatin1Char('='), 0, 0) + QLatin1Char('=');
        bool found = false;
        for (QString& field : fields) {
            if (field.startsWith(prefix)) {
                field = change;
                found = true;
            }
        }
        // A change that names no field aborts the whole run, so a typo in a data row cannot pass
        // as a change that does nothing.
        if (!found)
            qFatal("no field %s", qPrintable(prefix));
    }
    return fields;
}

// Sets every member the record reads, plus an unknown 'extra' object. The date carries a day and a
// time, yet the record expected from it is 2023-07-01.
const QByteArray fullElement =
    "{'id':'7','name':'fizzwick','gameEndpoint':'play.example:4000',"
    "'date':'2023-07-14T10:00:00Z','status':'UP',"
    "'neutralIcon':'https://cdn.example/n.png','hoverIcon':'https://cdn.example/h.png',"
    "'clickedIcon':'https://cdn.example/c.png','disabledIcon':'https://cdn.example/d.png',"
    "'manifestUrl':'https://cdn.example/m.json','population':5,'extra':{'ignored':true}}"_json;

// The server-list worker takes each element of the list array with toObject().
GameServerInfo fromElement(const QByteArray& element)
{
    // Wrapping the element in brackets lets a bare number, string or null parse as well. A fixture
    // that does not give an array of exactly one element aborts the run instead of testing an
    // input nobody meant.
    const QJsonDocument list = QJsonDocument::fromJson("[" + element + "]");
    if (!list.isArray() || list.array().size() != 1)
        qFatal("bad fixture %s", element.constData());
    // toObject() yields an empty object for anything that is not an object, which is why the
    // non-object rows expect the default record.
    QJsonObject object = list.array().at(0).toObject();
    return GameServerInfo(object);
}

} // namespace

class GameServerInfoTest : public QObject
{
    Q_OBJECT

private slots:
    // Pins the defaults that every other row compares against through defaultsWith() or
    // describe(GameServerInfo()).
    void defaultRecord()
    {
        const GameServerInfo record;
        QVERIFY(record.id.isEmpty());
        QVERIFY(record.name.isEmpty());
        QVERIFY(record.gameEndpoint.isEmpty());
        QVERIFY(record.date.isNull());
        QVERIFY(!record.online);
        QVERIFY(record.neutralIcon.isEmpty() && record.hoverIcon.isEmpty() && record.clickedIcon.isEmpty() &&
                record.disabledIcon.isEmpty() && record.manifestUrl.isEmpty());
        QCOMPARE(record.population, 0);
    }

    void fromElement_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QStringList>("changes"); // fields that differ from the default record

        // The day 05 is dropped: only year and month are kept and the day becomes 1, giving
        // 2021-03-01. A status of "UP" gives online=true.
        QTest::newRow("typical")
            << QByteArray("{'name':'plumtart','status':'UP','date':'2021-03-05','population':12}"_json)
            << QStringList{"name=plumtart", "online=true", "date=2021-03-01", "population=12"};
        QTest::newRow("all members") << fullElement
                                     << QStringList{"id=7",
                                                    "name=fizzwick",
                                                    "gameEndpoint=play.example:4000",
                                                    "date=2023-07-01",
                                                    "online=true",
                                                    "neutralIcon=https://cdn.example/n.png",
                                                    "hoverIcon=https://cdn.example/h.png",
                                                    "clickedIcon=https://cdn.example/c.png",
                                                    "disabledIcon=https://cdn.example/d.png",
                                                    "manifestUrl=https://cdn.example/m.json",
                                                    "population=5"};

        // Status must be exactly "UP": lower case, a trailing blank or "DOWN" all leave online
        // false.
        QTest::newRow("status lower case") << "{'status':'up'}"_json << QStringList{};
        QTest::newRow("status with blank") << "{'status':'UP '}"_json << QStringList{};
        QTest::newRow("status DOWN") << "{'status':'DOWN'}"_json << QStringList{};

        // Year and month alone are enough and take day 1. A year alone, a short month, an empty
        // string, month 13, slashes, a one-digit month or words all leave the date null.
        QTest::newRow("date year and month") << "{'date':'2023-07'}"_json << QStringList{"date=2023-07-01"};
        QTest::newRow("date year only") << "{'date':'2021'}"_json << QStringList{};
        QTest::newRow("date cut short") << "{'date':'2021-0'}"_json << QStringList{};
        QTest::newRow("date empty") << "{'date':''}"_json << QStringList{};
        QTest::newRow("date month 13") << "{'date':'2023-13-01'}"_json << QStringList{};
        QTest::newRow("date slashes") << "{'date':'2023/07/01'}"_json << QStringList{};
        QTest::newRow("date one-digit month") << "{'date':'2023-7-01'}"_json << QStringList{};
        QTest::newRow("date words") << "{'date':'July 2023'}"_json << QStringList{};

        // Population must be a JSON number with a whole value within int. 12.0 becomes 12 and -1
        // is kept, while a string, 57.5, 2147483648 (one past int's maximum) or 1e300 all leave 0.
        QTest::newRow("population string") << "{'population':'12'}"_json << QStringList{};
        QTest::newRow("population 12.0") << "{'population':12.0}"_json << QStringList{"population=12"};
        QTest::newRow("population -1") << "{'population':-1}"_json << QStringList{"population=-1"};
        QTest::newRow("population fraction") << "{'population':57.5}"_json << QStringList{};
        QTest::newRow("population int max")
            << "{'population':2147483647}"_json << QStringList{"population=2147483647"};
        QTest::newRow("population beyond int") << "{'population':2147483648}"_json << QStringList{};
        QTest::newRow("population huge") << "{'population':1e300}"_json << QStringList{};

        // manifestLink is used only when manifestUrl is missing, empty or not a string; a
        // non-empty manifestUrl wins over it.
        QTest::newRow("manifestLink when manifestUrl empty")
            << "{'manifestUrl':'','manifestLink':'https://x.example/l.json'}"_json
            << QStringList{"manifestUrl=https://x.example/l.json"};
        QTest::newRow("manifestLink when manifestUrl missing")
            << "{'manifestLink':'https://x.example/l.json'}"_json
            << QStringList{"manifestUrl=https://x.example/l.json"};
        QTest::newRow("manifestLink when manifestUrl not a string")
            << "{'manifestUrl':7,'manifestLink':'https://x.example/l.json'}"_json
            << QStringList{"manifestUrl=https://x.example/l.json"};
        QTest::newRow("manifestUrl wins")
            << QByteArray("{'manifestUrl':'https://x.example/u.json','manifestLink':'https://"_json
                          "x.example/l.json'}"_json)
            << QStringList{"manifestUrl=https://x.example/u.json"};
        // The URL is read tolerantly, so the space is kept and then encodes as %20.
        QTest::newRow("tolerant URL") << "{'neutralIcon':'https://cdn.example/an icon.png'}"_json
                                      << QStringList{"neutralIcon=https://cdn.example/an%20icon.png"};

        // A numeric id is dropped like any other wrong type, while the other members still read.
        QTest::newRow("id a number") << "{'id':7,'name':'hailpuff'}"_json << QStringList{"name=hailpuff"};
        // Rows whose element is not an object become an empty object through toObject(), so they
        // read as the default record.
        QTest::newRow("element a number") << QByteArray("12") << QStringList{};
        QTest::newRow("element a string") << "'plumtart'"_json << QStringList{};
        QTest::newRow("element an array") << "[{'name':'plumtart'}]"_json << QStringList{};
        QTest::newRow("element null") << QByteArray("null") << QStringList{};
        QTest::newRow("element empty object") << QByteArray("{}") << QStringList{};
    }

    void fromElement()
    {
        QFETCH(QByteArray, element);
        QFETCH(QStringList, changes);
        // The leading :: picks the namespace helper, because the slot of the same name would hide
        // it inside the class.
        QCOMPARE(describe(::fromElement(element)), defaultsWith(changes));
    }

    // Every member given every JSON type it should not have reads as its default.
    void wrongTypes_data()
    {
        QTest::addColumn<QByteArray>("element");

        // The array and the object hold values that would be valid for status or date, so a reader
        // that looked inside them would fail the comparison.
        const QList<QPair<const char*, QByteArray>> values{{"null", "null"},
                                                           {"bool", "true"},
                                                           {"number", "12"},
                                                           {"fraction", "0.5"},
                                                           {"array", "['UP','2021-03']"_json},
                                                           {"object", "{'a':'UP'}"_json},
                                                           {"string", "'12'"_json}};
        // Pairs each member with the one JSON type it accepts; every other type in values is tried
        // against it.
        const QList<QPair<const char*, QByteArray>> members{
            {"id", "string"},          {"name", "string"},         {"gameEndpoint", "string"},
            {"date", "string"},        {"status", "string"},       {"neutralIcon", "string"},
            {"hoverIcon", "string"},   {"clickedIcon", "string"},  {"disabledIcon", "string"},
            {"manifestUrl", "string"}, {"manifestLink", "string"}, {"population", "number"}};
        for (const auto& member : members) {
            for (const auto& value : values) {
                // Skips only the member's own type, so the string "12" is still tried for
                // population and the number 12 for every string member.
                if (member.second == value.first)
                    continue;
                // Names the row after the member and the type, for example "status as number".
                QTest::addRow("%s as %s", member.first, value.first)
                    << ("{'"_json + QByteArray(member.first) + "':"_json + value.second + "}");
            }
        }
    }

    void wrongTypes()
    {
        QFETCH(QByteArray, element);
        QCOMPARE(describe(::fromElement(element)), describe(GameServerInfo()));
    }

    void largeElement()
    {
        // A long name and many unknown members are carried or ignored without trouble.
        QJsonObject element;
        // Adds 20000 unknown members, each an array of a number and its string, beside a name of
        // 100000 characters.
        for (int i = 0; i < 20000; ++i)
            element.insert(QStringLiteral("junk%1").arg(i), QJsonArray{i, QString::number(i)});
        const QString longName(100000, QLatin1Char('n'));
        element.insert("name", longName);
        const GameServerInfo record(element);
        QCOMPARE(record.name, longName);
        // With no manifest member at all, the URL stays empty.
        QVERIFY(record.manifestUrl.isEmpty());
    }

    void copyOutlivesSource()
    {
        const QByteArray element = fullElement;
        const QStringList expected = describe(::fromElement(element));
        // First checks the expected strings against the all-members values, so the copies below
        // are compared with a known full record and not with whatever fromElement returned.
        QCOMPARE(expected,
                 defaultsWith({"id=7", "name=fizzwick", "gameEndpoint=play.example:4000", "date=2023-07-01",
                               "online=true", "neutralIcon=https://cdn.example/n.png",
                               "hoverIcon=https://cdn.example/h.png", "clickedIcon=https://cdn.example/c.png",
                               "disabledIcon=https://cdn.example/d.png",
                               "manifestUrl=https://cdn.example/m.json", "population=5"}));
        // The source lives on the heap so that reset() can destroy it before the copies are
        // compared.
        auto source = std::make_unique<GameServerInfo>(::fromElement(element));
        GameServerInfo copy(*source);
        GameServerInfo assigned;
        assigned = *source;
        // Changing and then destroying the source must affect neither the copy-constructed record
        // nor the assigned one.
        source->name = QStringLiteral("changed");
        source->manifestUrl = QUrl(QStringLiteral("https://b/m"));
        source.reset();
        QCOMPARE(describe(copy), expected);
        QCOMPARE(describe(assigned), expected);
    }
};

BRINDLEMOOR_TEST_MAIN(GameServerInfoTest)
#include "test_gameserverinfo.moc"
