/*
 * Tests LoginWorker against the local HTTPS service in two areas: how it reads the launcher
 * version answer, and how its sign-in and token requests keep session cookies for each account.
 * init makes a fresh worker for each case and records its four signals in checkEvents, logins and
 * tokens; requests reach the worker as queued calls, so they run in its thread. The route helpers
 * answer from the request's body and cookies, so a token names the session its request carried,
 * which shows the account the worker spoke for. Cases compare those records with the requests the
 * service saw and with the captured log.
 */
#include "abstractnetworker.h"
#include "fixtures.h"
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "loginworker.h"
#include "networkfixture.h"
#include "selfupdate_p.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <tuple>

using Login = std::tuple<QString, bool, QString>;
using Token = std::tuple<bool, QString, QString>;

namespace {

// Every wait in this file uses the shared limit for a hung test.
const int kWaitMs = TestLimits::kHungMs;

// The toolkit's own error text for a request to the url, asked for by a manager of the test.
QString toolkitError(const QByteArray& method, const QUrl& url)
{
    // A manager of the test's own, not the worker's, so the text comes straight from the toolkit
    // for the same URL and status.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The POST matches the worker's: a JSON content type and a small JSON body.
    QNetworkReply* reply = method == "POST" ? manager.post(request, QByteArray("{}")) : manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that has already finished will not emit again, so the wait happens only while it is
    // still running.
    if (!reply->isFinished())
        finished.wait(kWaitMs);
    const QString text = reply->errorString();
    delete reply;
    return text;
}

// For example, the segment "2.4.3" gives "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip", and
// "2.4.2%20" gives the percent-encoded form of a version with a blank.
QByteArray bundlePath(const QByteArray& segment)
{
    return "/binaries/launcher/mac/" + segment + "/Brindlemoor.app.zip";
}

} // namespace

// Each private slot below is a case that QtTest runs between init and cleanup; a slot whose name
// ends in _data supplies the rows of the case with the same name.
class LoginWorkerTest : public QObject
{
    Q_OBJECT

    HttpsService& service = TestService::instance();
    LoginWorker* worker = nullptr;
    // Version-check signals in the order they arrived.
    QStringList checkEvents;
    // One (user as given, success, message) for each loginResponse, in the order the answers came.
    QList<Login> logins;
    // One (success, message, token) for each tokenResponse.
    QList<Token> tokens;

    void login(const QString& user, const QString& pass)
    {
        // The call is queued by slot name, so login returns before anything is sent; requestLogin
        // must be invokable for this to work.
        QMetaObject::invokeMethod(worker, "requestLogin", Qt::QueuedConnection, Q_ARG(QString, user),
                                  Q_ARG(QString, pass));
    }

    void token(const QString& user, const QString& gameserver)
    {
        // The second argument is sent as the game server name.
        QMetaObject::invokeMethod(worker, "requestToken", Qt::QueuedConnection, Q_ARG(QString, user),
                                  Q_ARG(QString, gameserver));
    }

    // Answers every login with the account's own session cookie, and every token request with a token for
    // the session it carries.
    void routeAccounts()
    {
        Route login;
        // The password must be "pw-" plus the lowercased user plus "-secret": for the user
        // "Alice", "pw-alice-secret" signs in and sets "session=alice-cookie-secret".
        login.handler = [](const RecordedRequest& request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QByteArray user = body.value(QLatin1String("username")).toString().toLower().toUtf8();
            const QByteArray pass = body.value(QLatin1String("password")).toString().toUtf8();
            if (pass != "pw-" + user + "-secret")
                return Route::json(R"({"success": false, "message": "Wrong password"})");
            Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
            answer.headers.append(qMakePair(QByteArray("Set-Cookie"),
                                            "session=" + user + "-cookie-secret; Path=/; Secure; HttpOnly"));
            return answer;
        };
        service.route("POST", "/api/Launcher/Login", login);
        Route token;
        token.handler = [](const RecordedRequest& request) {
            // The token echoes the session it was sent, so "alice-cookie-secret" gives
            // "token-secret-for-alice-cookie-secret"; with no cookie the request fails with "not
            // signed in".
            const QByteArray session = request.cookies.value("session");
            if (session.isEmpty())
                return Route::json(R"({"success": false, "error": "not signed in"})");
            return Route::json("{\"success\": true, \"error\": \"\", \"token\": \"token-secret-for-" +
                               session + "\"}");
        };
        service.route("POST", "/api/web/token", token);
    }

    // Like routeAccounts, but the password names the answer, and every answer sets a session cookie of its
    // own: "pw-<tag>" signs in with "<user>-<tag>-secret"; "pw-refused", "pw-status" (401) and "pw-html"
    // fail all the same.
    void routeSignIns()
    {
        // routeAccounts supplies the token route; its login route is replaced just below.
        routeAccounts();
        Route login;
        login.handler = [](const RecordedRequest& request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QByteArray user = body.value(QLatin1String("username")).toString().toLower().toUtf8();
            // mid(3) drops "pw-", so "pw-second" gives the tag "second" and the cookie
            // "alice-second-secret" for the user "alice".
            const QByteArray tag = body.value(QLatin1String("password")).toString().toUtf8().mid(3);
            Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
            if (tag == "refused")
                answer = Route::json(R"({"success": false, "message": "Wrong password"})");
            else if (tag == "status")
                answer = Route::json(R"({"success": false, "message": "No"})", 401);
            else if (tag == "html")
                answer = Route::text("<html>Welcome</html>");
            // Failed answers set a cookie too, so a case can check that a failure's cookie is not
            // kept for the account.
            answer.headers.append(qMakePair(QByteArray("Set-Cookie"),
                                            "session=" + user + "-" + tag + "-secret; Path=/; Secure"));
            return answer;
        };
        service.route("POST", "/api/Launcher/Login", login);
    }

    // A service that keeps the sessions it issued, as many do: a sign-in that carries a session of its own
    // account is answered without a new cookie, any other is given "session=<user>-<k>-secret", k counting
    // the account's sign-ins. Each sign-in answer waits at the gate "<user>-<k>". A token needs a session
    // that the service issued, and names its account.
    void routeSessions()
    {
        // The two handlers share the book through the shared_ptr, and the mutex guards both maps
        // between them.
        struct Book
        {
            QMutex mutex;
            QMap<QByteArray, QByteArray> owners; // session -> account
            QMap<QByteArray, int> signIns;
        };
        auto book = std::make_shared<Book>();
        Route login;
        login.handler = [book](const RecordedRequest& request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QByteArray user = body.value(QLatin1String("username")).toString().toLower().toUtf8();
            QMutexLocker lock(&book->mutex);
            // The count is per account: the first sign-in of "first" is "first-1", its second is
            // "first-2".
            const QByteArray signIn = user + '-' + QByteArray::number(++book->signIns[user]);
            Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
            // The answer is held until the test calls release with this name.
            answer.gate = signIn;
            // A request carrying a session that this account owns gets no new cookie; a session of
            // another account, or none, gets a new one, which is recorded as its own.
            if (book->owners.value(request.cookies.value("session")) != user) {
                book->owners.insert(signIn + "-secret", user);
                answer.headers.append(qMakePair(QByteArray("Set-Cookie"),
                                                "session=" + signIn + "-secret; Path=/; Secure; HttpOnly"));
            }
            return answer;
        };
        service.route("POST", "/api/Launcher/Login", login);
        Route token;
        token.handler = [book](const RecordedRequest& request) {
            QMutexLocker lock(&book->mutex);
            // An unknown or missing session maps to an empty account, which the token route
            // refuses.
            const QByteArray user = book->owners.value(request.cookies.value("session"));
            if (user.isEmpty())
                return Route::json(R"({"success": false, "error": "not signed in"})");
            return Route::json("{\"success\": true, \"error\": \"\", \"token\": \"token-for-" + user + "\"}");
        };
        service.route("POST", "/api/web/token", token);
    }

    // One sign-in, answered before the next request goes out: false when no answer came.
    bool signIn(const QString& user, const QString& pass)
    {
        const int before = logins.size();
        login(user, pass);
        // qWaitFor returns false if no new answer came within kWaitMs.
        return QTest::qWaitFor([&] { return logins.size() > before; }, kWaitMs);
    }

    // The session cookie that a token request of the account carried.
    QByteArray tokenSession(const QString& user)
    {
        // Requests are cleared first so exactly one token request should be recorded; the marker
        // strings returned on failure make a mismatch readable in the comparison.
        service.clearRequests();
        const int before = tokens.size();
        token(user, QStringLiteral("plumtart"));
        if (!QTest::qWaitFor([&] { return tokens.size() > before; }, kWaitMs))
            return "(no token answer)";
        const QList<RecordedRequest> sent = service.requests("/api/web/token");
        return sent.size() == 1 ? sent.first().cookies.value("session") : "(not one token request)";
    }

private slots:
    void init()
    {
        // Every case asks the same URLs for other answers: none may come from an earlier case's cache.
        QDir(NetworkFixture::cacheFolder()).removeRecursively();
        NetworkFixture::start();
        service.clearRoutes();
        service.clearRequests();
        checkEvents.clear();
        logins.clear();
        tokens.clear();
        // A fresh worker for each case, so no cookies stored for accounts carry over from an
        // earlier case.
        worker = new LoginWorker();
        connect(worker, &LoginWorker::launcherUpToDate, this,
                [this] { checkEvents.append(QStringLiteral("up to date")); });
        connect(worker, &LoginWorker::launcherUpdating, this,
                [this] { checkEvents.append(QStringLiteral("updating")); });
        connect(worker, &LoginWorker::loginResponse, this,
                [this](QString user, bool success, QString message) {
                    logins.append({user, success, message});
                });
        connect(worker, &LoginWorker::tokenResponse, this,
                [this](bool success, QString message, QString token) {
                    tokens.append({success, message, token});
                });
    }

    void cleanup()
    {
        // Removes the running-bundle override that versionTexts sets.
        SelfUpdate::overrideRunningBundle(SelfUpdate::RunningBundle());
        NetworkFixture::stop();
        delete worker;
        worker = nullptr;
    }

    void versionTexts_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logged");      // the "Expected launcher version:" line, empty: none
        QTest::addColumn<QByteArray>("download"); // the version's path segment, empty: no download

        // Blanks and line breaks around the version are trimmed, and surrounding quotes are
        // removed.
        QTest::newRow("own version and a line break")
            << QByteArray("2.4.2\n") << 200 << R"(Expected launcher version: "2.4.2")" << QByteArray();
        QTest::newRow("own version between blanks")
            << QByteArray(" \t2.4.2 \r\n") << 200 << R"(Expected launcher version: "2.4.2")" << QByteArray();
        QTest::newRow("own version quoted")
            << QByteArray("\"2.4.2\"\n") << 200 << R"(Expected launcher version: "2.4.2")" << QByteArray();
        // The length 11 keeps the NUL and the text after it in the body; only "2.4.2" before the
        // NUL is read.
        QTest::newRow("text after a NUL byte") << QByteArray("2.4.2\0-beta", 11) << 200
                                               << R"(Expected launcher version: "2.4.2")" << QByteArray();
        QTest::newRow("newer version quoted")
            << QByteArray("\"2.4.3\"") << 200 << R"(Expected launcher version: "2.4.3")"
            << QByteArray("2.4.3");
        // Any version other than the running 2.4.2 downloads, even a lower one.
        QTest::newRow("older version")
            << QByteArray("2.4.1") << 200 << R"(Expected launcher version: "2.4.1")" << QByteArray("2.4.1");
        // A blank inside the quotes stays in the version and reaches the download path as %20.
        QTest::newRow("blank inside the quotes")
            << QByteArray("\"2.4.2 \"") << 200 << R"(Expected launcher version: "2.4.2 ")"
            << QByteArray("2.4.2%20");
        // A lone quote is kept as the version, logged escaped and sent in the path as %22.
        QTest::newRow("one quote") << QByteArray("\"") << 200 << "Expected launcher version: \"\\\"\""
                                   << QByteArray("%22");
        // Two quotes leave an empty version, which skips the update without a download.
        QTest::newRow("two quotes") << QByteArray("\"\"") << 200 << R"(Expected launcher version: "")"
                                    << QByteArray();
        QTest::newRow("empty answer")
            << QByteArray() << 200 << R"(Expected launcher version: "")" << QByteArray();
        // An error status logs no version line, only a connection failure.
        QTest::newRow("error status") << QByteArray("2.4.3") << 500 << QString() << QByteArray();
    }

    void versionTexts()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, logged);
        QFETCH(QByteArray, download);
        // The bundle downloads only for a launcher that runs from a bundle, into a staging folder beside it.
        QTemporaryDir applications;
        QVERIFY(applications.isValid());
        const QString bundle = applications.filePath(QStringLiteral("Brindlemoor.app"));
        const QString executable = bundle + QStringLiteral("/Contents/MacOS/brindlemoor-launcher");
        QVERIFY(QDir().mkpath(QFileInfo(executable).absolutePath()));
        // The executable only needs to exist for the bundle to count as running.
        QVERIFY(Fixtures::writeFile(executable, "launcher"));
        SelfUpdate::overrideRunningBundle(
            SelfUpdate::bundleAt(bundle, QStringLiteral("brindlemoor-launcher")));
        service.route("GET", "/api/Launcher/Version", Route::text(body, status));
        if (!download.isEmpty())
            service.route("GET", bundlePath(download), Route::text("gone", 404));

        LogCapture log;
        QMetaObject::invokeMethod(worker, [w = worker] { w->requestLauncherVersion(); });
        QTRY_VERIFY_WITH_TIMEOUT(checkEvents.contains(QStringLiteral("up to date")), kWaitMs);
        // The short extra wait gives a late request or log line time to show up before the counts
        // are taken.
        QTest::qWait(50);

        const QStringList lines = log.lines();
        QVERIFY(lines.contains(QStringLiteral("Checking launcher version...")));
        QCOMPARE(service.requests("/api/Launcher/Version").size(), 1);
        // The version request must carry the user agent "BrindlemoorLauncher 2.4.2".
        QCOMPARE(service.requests("/api/Launcher/Version").first().header("user-agent"),
                 QByteArray("BrindlemoorLauncher 2.4.2"));
        if (logged.isEmpty()) {
            QCOMPARE(log.linesStartingWith(QStringLiteral("Expected launcher version:")), QStringList());
            QCOMPARE(log.linesStartingWith(QStringLiteral("Failed to connect for launcher version: ")).size(),
                     1);
        } else {
            QVERIFY2(lines.contains(logged), qPrintable(lines.join(QLatin1Char('\n'))));
        }
        // The skip line appears exactly when the logged version is empty.
        QCOMPARE(lines.contains(QStringLiteral("Empty expected version; skipping launcher update.")),
                 logged == QLatin1String(R"(Expected launcher version: "")"));

        int downloads = 0;
        for (const RecordedRequest& request : service.requests())
            downloads += request.path.startsWith("/binaries/") ? 1 : 0;
        if (download.isEmpty()) {
            QCOMPARE(checkEvents, QStringList{QStringLiteral("up to date")});
            QCOMPARE(downloads, 0);
        } else {
            QCOMPARE(checkEvents, (QStringList{QStringLiteral("updating"), QStringLiteral("up to date")}));
            QCOMPARE(service.requests(bundlePath(download)).size(), 1);
            QCOMPARE(downloads, 1);
            // From `Expected launcher version: "2.4.3"` this keeps `"2.4.3"`, so the expected line
            // begins `Downloading launcher version "2.4.3" from QUrl(`.
            const QString quotedVersion = logged.mid(logged.indexOf(QLatin1Char('"')));
            QCOMPARE(log.linesStartingWith(QStringLiteral("Downloading launcher version ") + quotedVersion +
                                           QStringLiteral(" from QUrl("))
                         .size(),
                     1);
            QCOMPARE(log.linesStartingWith(QStringLiteral("Failed to download new launcher: ")).size(), 1);
        }
        // The update lock's file stays once the lock has been taken.
        QStringList left =
            QDir(applications.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Only the lock file may stay; a leftover staging folder makes the list differ.
        left.removeAll(QStringLiteral(".bml-update.lock"));
        QCOMPARE(left, QStringList{QStringLiteral("Brindlemoor.app")});
    }

    void loginAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message"); // @ERROR@: the toolkit's error text

        QTest::newRow("success") << 200 << QByteArray(R"({"success": true, "message": "Welcome"})") << true
                                 << "Welcome";
        // A missing message is reported as "unknown error".
        QTest::newRow("success without message")
            << 200 << QByteArray(R"({"success": true})") << true << "unknown error";
        QTest::newRow("refused") << 200 << QByteArray(R"({"success": false, "message": "Wrong password"})")
                                 << false << "Wrong password";
        // Only a JSON true counts as success; the string "true" and the number 1 do not.
        QTest::newRow("success as a string")
            << 200 << QByteArray(R"({"success": "true", "message": "Welcome"})") << false << "Welcome";
        QTest::newRow("success as a number")
            << 200 << QByteArray(R"({"success": 1})") << false << "unknown error";
        QTest::newRow("no success") << 200 << QByteArray(R"({"message": "Welcome"})") << false << "Welcome";
        // A message that is not a string is reported as empty text, not "unknown error".
        QTest::newRow("message not a string")
            << 200 << QByteArray(R"({"success": true, "message": 5})") << true << "";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>Welcome</html>") << false << "unknown error";
        QTest::newRow("an array") << 200 << QByteArray(R"([{"success": true}])") << false << "unknown error";
        // On an error status the body is not read: the message is the toolkit's error text, even
        // though the body names one.
        QTest::newRow("error status, body unread")
            << 401 << QByteArray(R"({"success": false, "message": "Wrong password"})") << false << "@ERROR@";
        QTest::newRow("server error") << 500 << QByteArray(R"({"success": true})") << false << "@ERROR@";
    }

    void loginAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, message);
        Route answer = Route::json(body, status);
        // Every row sets the cookie s1, whatever its status, so the token request shows whether it
        // was kept.
        answer.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=s1; Path=/")));
        service.route("POST", "/api/Launcher/Login", answer);
        service.route("POST", "/api/web/token", Route::json(R"({"success": true, "token": "t"})"));
        if (message == QLatin1String("@ERROR@"))
            message = toolkitError("POST", service.url(QStringLiteral("/api/Launcher/Login")));
        // toolkitError posts to the service as well, so the requests are cleared after it, leaving
        // only the worker's sign-in.
        service.clearRequests();

        login(QStringLiteral("Alice"), QStringLiteral("pw"));
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 1, kWaitMs);
        QCOMPARE(logins.first(), Login(QStringLiteral("Alice"), success, message));

        const QList<RecordedRequest> sent = service.requests("/api/Launcher/Login");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("content-type"), QByteArray("application/json"));
        // The body holds exactly the user name as typed and the password.
        QCOMPARE(QJsonDocument::fromJson(sent.first().body).object(),
                 QJsonObject({{QStringLiteral("username"), QStringLiteral("Alice")},
                              {QStringLiteral("password"), QStringLiteral("pw")}}));

        // Only a successful sign-in keeps the account's cookies: its token request carries them. (Whatever
        // the shared jar holds must not count, so empty it first.)
        QNetworkCookieJar* jar = LauncherGlobals::NETWORK_MGR->cookieJar();
        // The cookies for the login URL are deleted through the worker, so a cookie on the token
        // request can only come from what the worker kept for the account.
        NetworkFixture::runOn(worker, [jar] {
            for (const QNetworkCookie& cookie : jar->cookiesForUrl(LoginWorker::LOGIN_ENDPOINT_URL()))
                jar->deleteCookie(cookie);
        });
        token(QStringLiteral("alice"), QStringLiteral("plumtart"));
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, kWaitMs);
        QCOMPARE(service.requests("/api/web/token").first().cookies.value("session"),
                 success ? QByteArray("s1") : QByteArray());
    }

    void tokenAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("token");

        QTest::newRow("token") << 200 << QByteArray(R"({"success": true, "error": "", "token": "T1"})")
                               << true << ""
                               << "T1";
        // The message comes from "error"; when that is missing it is "unknown error", even on
        // success.
        QTest::newRow("token without error")
            << 200 << QByteArray(R"({"success": true, "token": "T1"})") << true << "unknown error"
            << "T1";
        // A token that is not a string gives an empty token, but success still comes from
        // "success".
        QTest::newRow("token not a string")
            << 200 << QByteArray(R"({"success": true, "token": 5})") << true << "unknown error"
            << "";
        QTest::newRow("no token") << 200 << QByteArray(R"({"success": true})") << true << "unknown error"
                                  << "";
        // A refused answer drops its token, here "T1".
        QTest::newRow("refused") << 200
                                 << QByteArray(
                                        R"({"success": false, "error": "Server closed", "token": "T1"})")
                                 << false << "Server closed"
                                 << "";
        QTest::newRow("success as a string")
            << 200 << QByteArray(R"({"success": "true", "token": "T1"})") << false << "unknown error"
            << "";
        QTest::newRow("success as a number")
            << 200 << QByteArray(R"({"success": 1, "error": "e", "token": "T1"})") << false << "e"
            << "";
        QTest::newRow("not JSON") << 200 << QByteArray("T1") << false << "unknown error"
                                  << "";
        // An error status gives the toolkit's text and no token, whatever the body says.
        QTest::newRow("error status, body unread")
            << 403 << QByteArray(R"({"success": true, "token": "T1"})") << false << "@ERROR@"
            << "";
    }

    void tokenAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(QString, token);
        service.route("POST", "/api/web/token", Route::json(body, status));
        if (message == QLatin1String("@ERROR@"))
            message = toolkitError("POST", service.url(QStringLiteral("/api/web/token")));
        service.clearRequests();

        // The game server name is sent unchanged, blank included, as the only field of the JSON
        // body.
        this->token(QStringLiteral("alice"), QStringLiteral("plum tart"));
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, kWaitMs);
        QCOMPARE(tokens.first(), Token(success, message, token));
        const QList<RecordedRequest> sent = service.requests("/api/web/token");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(sent.first().body).object(),
                 QJsonObject({{QStringLiteral("gameServer"), QStringLiteral("plum tart")}}));
    }

    void eachAccountGetsItsOwnToken()
    {
        routeAccounts();
        // The account signs in with a capitalised name but asks for its token in lower case, which
        // still finds the cookie it stored.
        login(QStringLiteral("Alice"), QStringLiteral("pw-alice-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 1, kWaitMs);
        login(QStringLiteral("bob"), QStringLiteral("pw-bob-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 2, kWaitMs);
        QCOMPARE(logins, (QList<Login>{{QStringLiteral("Alice"), true, QStringLiteral("Welcome")},
                                       {QStringLiteral("bob"), true, QStringLiteral("Welcome")}}));

        // The account picker names accounts in lower case; the cookies were stored that way.
        // One request at a time, as the main window asks.
        for (const QString& user :
             {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("alice")}) {
            const int before = tokens.size();
            token(user, QStringLiteral("plumtart"));
            QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), before + 1, kWaitMs);
        }
        QCOMPARE(tokens,
                 (QList<Token>{{true, QString(), QStringLiteral("token-secret-for-alice-cookie-secret")},
                               {true, QString(), QStringLiteral("token-secret-for-bob-cookie-secret")},
                               {true, QString(), QStringLiteral("token-secret-for-alice-cookie-secret")}}));
        const QList<RecordedRequest> sent = service.requests("/api/web/token");
        QCOMPARE(sent.size(), 3);
        // The middle request, for the second account, carried that account's own session.
        QCOMPARE(sent.at(1).cookies.value("session"), QByteArray("bob-cookie-secret"));
    }

    void secondSignInReplacesTheCookies()
    {
        routeSignIns();
        QVERIFY(signIn(QStringLiteral("Alice"), QStringLiteral("pw-first")));
        // The same account in other letter case: this sign-in replaces the session from the first
        // one.
        QVERIFY(signIn(QStringLiteral("ALICE"), QStringLiteral("pw-second")));
        // Another account signs in last, so the jar itself no longer holds Alice's newest cookie.
        QVERIFY(signIn(QStringLiteral("bob"), QStringLiteral("pw-first")));
        QCOMPARE(logins, (QList<Login>{{QStringLiteral("Alice"), true, QStringLiteral("Welcome")},
                                       {QStringLiteral("ALICE"), true, QStringLiteral("Welcome")},
                                       {QStringLiteral("bob"), true, QStringLiteral("Welcome")}}));

        // Each account still gets its own newest session, although the jar last received the other
        // account's cookie.
        QCOMPARE(tokenSession(QStringLiteral("alice")), QByteArray("alice-second-secret"));
        QCOMPARE(tokenSession(QStringLiteral("bob")), QByteArray("bob-first-secret"));
        QCOMPARE(tokenSession(QStringLiteral("alice")), QByteArray("alice-second-secret"));
    }

    void failedSignInKeepsTheEarlierCookies_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("refused") << "pw-refused";
        QTest::newRow("error status") << "pw-status";
        QTest::newRow("not JSON") << "pw-html";
    }

    void failedSignInKeepsTheEarlierCookies()
    {
        QFETCH(QString, password);
        routeSignIns();
        // The account first signs in successfully, so it has a session to keep.
        QVERIFY(signIn(QStringLiteral("alice"), QStringLiteral("pw-first")));
        // The failed answer sets a cookie of its own in the jar; the account's stored cookies stay.
        QVERIFY(signIn(QStringLiteral("Alice"), password));
        QCOMPARE(logins.size(), 2);
        // The user is reported as it was typed.
        QCOMPARE(std::get<0>(logins.last()), QStringLiteral("Alice"));
        QCOMPARE(std::get<1>(logins.last()), false);

        // The cookie set by the failed answer, such as "alice-refused-secret", is not used; the
        // earlier session stays.
        QCOMPARE(tokenSession(QStringLiteral("alice")), QByteArray("alice-first-secret"));
    }

    // The service is slow with the first account: its answer comes after the second account's. Each answer
    // still speaks for its own request: the user reported, the cookies kept and so the token of each.
    void answersOutOfOrder()
    {
        Route held;
        held.handler = [](const RecordedRequest& request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QByteArray user = body.value(QLatin1String("username")).toString().toLower().toUtf8();
            Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
            answer.headers.append(
                qMakePair(QByteArray("Set-Cookie"), "session=" + user + "-cookie-secret; Path=/; Secure"));
            // Each answer waits at a gate named after the lowercased user.
            answer.gate = user;
            return answer;
        };
        routeAccounts();
        service.route("POST", "/api/Launcher/Login", held);
        login(QStringLiteral("First"), QStringLiteral("pw-1"));
        // Waiting for the service to see each request makes sure both are in flight before either
        // is answered.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/Launcher/Login").size(), 1, kWaitMs);
        login(QStringLiteral("second"), QStringLiteral("pw-2"));
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/Launcher/Login").size(), 2, kWaitMs);

        // The later request is answered first.
        service.release("second");
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 1, kWaitMs);
        service.release("first");
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 2, kWaitMs);
        // Answers are reported in the order they came, each with the user name of its own request.
        QCOMPARE(logins, (QList<Login>{{QStringLiteral("second"), true, QStringLiteral("Welcome")},
                                       {QStringLiteral("First"), true, QStringLiteral("Welcome")}}));

        QCOMPARE(tokenSession(QStringLiteral("second")), QByteArray("second-cookie-secret"));
        // The token names the session its request carried, which shows the cookies were kept for
        // the right account.
        QCOMPARE(std::get<2>(tokens.last()), QStringLiteral("token-secret-for-second-cookie-secret"));
        QCOMPARE(tokenSession(QStringLiteral("first")), QByteArray("first-cookie-secret"));
        QCOMPARE(std::get<2>(tokens.last()), QStringLiteral("token-secret-for-first-cookie-secret"));
    }

    // "first" signs in, signs in again with its session, which the service answers without a new cookie, and
    // "second" signs in: each keeps its own session, and each request carries only its own account's.
    void signInAgainKeepsTheSession_data()
    {
        QTest::addColumn<bool>("inFlight");        // both later sign-ins sent before either is answered
        QTest::addColumn<QByteArrayList>("gates"); // their answers, in the order they come
        // "first-2" is the second sign-in of the account "first" and "second-1" is the first
        // sign-in of "second"; the gate names come from routeSessions.
        QTest::newRow("one after the other") << false << QByteArrayList{"first-2", "second-1"};
        QTest::newRow("in flight, answered in order") << true << QByteArrayList{"first-2", "second-1"};
        QTest::newRow("in flight, answered out of order") << true << QByteArrayList{"second-1", "first-2"};
    }

    void signInAgainKeepsTheSession()
    {
        QFETCH(bool, inFlight);
        QFETCH(QByteArrayList, gates);
        routeSessions();
        // The gate of the first sign-in is released ahead, so its answer is not held.
        service.release("first-1");
        QVERIFY(signIn(QStringLiteral("first"), QStringLiteral("pw")));
        if (inFlight) {
            login(QStringLiteral("First"), QStringLiteral("pw"));
            QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/Launcher/Login").size(), 2, kWaitMs);
            login(QStringLiteral("second"), QStringLiteral("pw"));
            QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/Launcher/Login").size(), 3, kWaitMs);
            for (const QByteArray& gate : gates) {
                const int before = logins.size();
                service.release(gate);
                QTRY_COMPARE_WITH_TIMEOUT(logins.size(), before + 1, kWaitMs);
            }
        } else {
            for (const QByteArray& gate : gates)
                service.release(gate);
            QVERIFY(signIn(QStringLiteral("First"), QStringLiteral("pw")));
            QVERIFY(signIn(QStringLiteral("second"), QStringLiteral("pw")));
        }
        QCOMPARE(logins.size(), 3);
        for (const Login& answer : qAsConst(logins))
            QVERIFY(std::get<1>(answer));
        const QList<RecordedRequest> signIns = service.requests("/api/Launcher/Login");

        // The second sign-in of "first" brought no new cookie, so the account still carries
        // first-1-secret.
        QCOMPARE(tokenSession(QStringLiteral("first")), QByteArray("first-1-secret"));
        QCOMPARE(tokens.last(), Token(true, QString(), QStringLiteral("token-for-first")));
        QCOMPARE(tokenSession(QStringLiteral("second")), QByteArray("second-1-secret"));
        QCOMPARE(tokens.last(), Token(true, QString(), QStringLiteral("token-for-second")));
        QCOMPARE(tokenSession(QStringLiteral("first")), QByteArray("first-1-secret"));

        QCOMPARE(signIns.size(), 3);
        // The first sign-in has no session to send, the repeat sends only the account's own
        // session, and the other account's sign-in sends nothing, not the session of "first".
        QCOMPARE(signIns.at(0).header("cookie"), QByteArray());
        QCOMPARE(signIns.at(1).header("cookie"), QByteArray("session=first-1-secret"));
        QCOMPARE(signIns.at(2).header("cookie"), QByteArray());

        // The other workers' requests, through the shared manager, carry no account's session.
        service.route("GET", "/api/pop/plumtart", Route::json(R"({"population": 1})"));
        // The request goes through the shared manager directly, not through the worker's sign-in
        // or token calls.
        NetworkFixture::runOn(worker, [this] {
            QNetworkReply* reply = LauncherGlobals::NETWORK_MGR->get(
                QNetworkRequest(service.url(QStringLiteral("/api/pop/plumtart"))));
            connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        });
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/pop/plumtart").size(), 1, kWaitMs);
        QCOMPARE(service.requests("/api/pop/plumtart").first().header("cookie"), QByteArray());
    }

    // After a sign-in with the session "alice-old-secret", one more answer of the account (a sign-in or a
    // token) changes the session as a cookie jar would; "bob" signs in after it. What alice's next token
    // request carries, and bob's.
    void answersUpdateTheSession_data()
    {
        QTest::addColumn<QByteArray>("step"); // "sign-in" or "token"
        QTest::addColumn<QByteArray>("setCookie");
        QTest::addColumn<QByteArray>("session"); // empty: none

        // An expiry date in the past removes the cookie, as a cookie jar would, so that account is
        // left without a session.
        const QByteArray expired = "; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
        QTest::newRow("sign-in sets no cookie")
            << QByteArray("sign-in") << QByteArray() << QByteArray("alice-old-secret");
        QTest::newRow("sign-in replaces the session")
            << QByteArray("sign-in") << QByteArray("session=alice-new-secret; Path=/")
            << QByteArray("alice-new-secret");
        QTest::newRow("sign-in sets another cookie")
            << QByteArray("sign-in") << QByteArray("theme=dark; Path=/") << QByteArray("alice-old-secret");
        // Another path makes another cookie, one that the token address does not get.
        QTest::newRow("sign-in sets the name on another path")
            << QByteArray("sign-in") << QByteArray("session=launcher-only; Path=/api/Launcher")
            << QByteArray("alice-old-secret");
        QTest::newRow("sign-in ends the session")
            << QByteArray("sign-in") << QByteArray("session=gone" + expired) << QByteArray();
        QTest::newRow("token sets no cookie")
            << QByteArray("token") << QByteArray() << QByteArray("alice-old-secret");
        QTest::newRow("token renews the session")
            << QByteArray("token") << QByteArray("session=alice-renewed-secret; Path=/")
            << QByteArray("alice-renewed-secret");
        QTest::newRow("token ends the session")
            << QByteArray("token") << QByteArray("session=gone" + expired) << QByteArray();
    }

    void answersUpdateTheSession()
    {
        QFETCH(QByteArray, step);
        QFETCH(QByteArray, setCookie);
        QFETCH(QByteArray, session);
        // Builds a successful sign-in answer, with the Set-Cookie header only when a cookie is
        // given.
        const auto signedIn = [](const QByteArray& cookie) {
            Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
            if (!cookie.isEmpty())
                answer.headers.append(qMakePair(QByteArray("Set-Cookie"), cookie));
            return answer;
        };
        routeAccounts();
        // The first sign-in of the account sets the session "alice-old-secret".
        service.route("POST", "/api/Launcher/Login", signedIn("session=alice-old-secret; Path=/"));
        QVERIFY(signIn(QStringLiteral("Alice"), QStringLiteral("pw")));
        // A cookie of the same name that another worker's answer left in the shared jar: no account's
        // request carries it.
        NetworkFixture::runOn(worker, [] {
            QNetworkCookie stray("session", "stray");
            stray.setPath(QStringLiteral("/"));
            // The stray cookie is set for the login URL with the path "/", so it would match every
            // request to that host.
            LauncherGlobals::NETWORK_MGR->cookieJar()->setCookiesFromUrl({stray},
                                                                         LoginWorker::LOGIN_ENDPOINT_URL());
        });

        if (step == "token") {
            // The token answer sets the row's cookie, but the request that receives it still
            // carries the old session.
            Route answer = Route::json(R"({"success": true, "token": "T"})");
            if (!setCookie.isEmpty())
                answer.headers.append(qMakePair(QByteArray("Set-Cookie"), setCookie));
            service.route("POST", "/api/web/token", answer);
            QCOMPARE(tokenSession(QStringLiteral("alice")), QByteArray("alice-old-secret"));
            // The standard token route is restored, so the final token requests show which session
            // they carried.
            routeAccounts();
        } else {
            service.route("POST", "/api/Launcher/Login", signedIn(setCookie));
            QVERIFY(signIn(QStringLiteral("alice"), QStringLiteral("pw")));
        }
        // The second account's sign-in sets its own session.
        service.route("POST", "/api/Launcher/Login", signedIn("session=bob-secret; Path=/"));
        QVERIFY(signIn(QStringLiteral("bob"), QStringLiteral("pw")));
        // The token step has one sign-in fewer than the sign-in step.
        QCOMPARE(logins.size(), step == "token" ? 2 : 3);
        // The second account's sign-in carries no cookie, neither the first account's nor the
        // stray one.
        QCOMPARE(service.requests("/api/Launcher/Login").last().header("cookie"), QByteArray());

        QCOMPARE(tokenSession(QStringLiteral("alice")), session);
        // The token route refuses a request without a session, so success follows whether a
        // session was carried.
        QCOMPARE(std::get<0>(tokens.last()), !session.isEmpty());
        QCOMPARE(tokenSession(QStringLiteral("bob")), QByteArray("bob-secret"));
    }

    // An account whose sign-in set no cookie asks for its token without the cookie of the account before it,
    // which would have the service issue that other account's token.
    void tokenCarriesNoOtherAccountsCookie()
    {
        routeAccounts();
        QVERIFY(signIn(QStringLiteral("alice"), QStringLiteral("pw-alice-secret")));
        // From here on, sign-ins succeed without setting any cookie.
        service.route("POST", "/api/Launcher/Login", Route::json(R"({"success": true, "message": "Hi"})"));
        QVERIFY(signIn(QStringLiteral("bob"), QStringLiteral("pw")));
        QVERIFY(signIn(QStringLiteral("carol"), QStringLiteral("pw")));
        QCOMPARE(logins.size(), 3);

        // The account without a cookie sends none, so the service answers "not signed in" instead
        // of issuing the other account's token.
        QCOMPARE(tokenSession(QStringLiteral("bob")), QByteArray());
        QCOMPARE(tokens.last(), Token(false, QStringLiteral("not signed in"), QString()));
        QCOMPARE(tokenSession(QStringLiteral("alice")), QByteArray("alice-cookie-secret"));
        // The account that signed in last, also without a cookie, sends none either.
        QCOMPARE(tokenSession(QStringLiteral("carol")), QByteArray());
    }

    // A request that the stall limit ends tells the user that it timed out, not that it was cancelled.
    void stalledRequestTimesOut_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("sign-in") << QByteArray("/api/Launcher/Login");
        QTest::newRow("token") << QByteArray("/api/web/token");
    }

    void stalledRequestTimesOut()
    {
        QFETCH(QByteArray, path);
        // The stall limit is lowered to 700 ms, and the scope guard restores 60000 ms even when a
        // comparison ends the case early.
        AbstractNetWorker::setTransferTimeoutMs(700);
        const auto restore = qScopeGuard([] { AbstractNetWorker::setTransferTimeoutMs(60000); });
        Route stalled = Route::json(R"({"success": true, "message": "Welcome", "token": "T1"})");
        // The stalled answer never completes, so the stall limit ends the request.
        stalled.stall = true;
        service.route("POST", path, stalled);

        if (path.endsWith("Login")) {
            login(QStringLiteral("alice"), QStringLiteral("pw"));
            QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 1, kWaitMs);
            // The message must report a timeout, not a cancelled request.
            QCOMPARE(logins.first(),
                     Login(QStringLiteral("alice"), false, QStringLiteral("Operation timed out")));
        } else {
            token(QStringLiteral("alice"), QStringLiteral("plumtart"));
            QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, kWaitMs);
            QCOMPARE(tokens.first(), Token(false, QStringLiteral("Operation timed out"), QString()));
        }
    }

    void logHoldsNoSecret()
    {
        routeAccounts();
        LogCapture log;
        // A correct password, a wrong one and a token all carry "secret" in their password, cookie
        // or token.
        login(QStringLiteral("Alice"), QStringLiteral("pw-alice-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 1, kWaitMs);
        login(QStringLiteral("mallory"), QStringLiteral("pw-wrong-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(logins.size(), 2, kWaitMs);
        QCOMPARE(std::get<1>(logins.last()), false);
        token(QStringLiteral("alice"), QStringLiteral("plumtart"));
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, kWaitMs);
        QCOMPARE(std::get<2>(tokens.first()), QStringLiteral("token-secret-for-alice-cookie-secret"));
        // The short wait lets any late log line arrive before the lines are read.
        QTest::qWait(50);

        const QStringList lines = log.lines();
        // Each sign-in logs "Doing login...\n" once, with the line break in the captured text.
        QCOMPARE(lines.count(QStringLiteral("Doing login...\n")), 2);
        // Two sign-ins and one token request make three finished POSTs.
        QCOMPARE(log.linesStartingWith(QStringLiteral("POST FINISHED:")).size(), 3);
        // None of the passwords, cookies or tokens may appear in any line.
        for (const QString& line : lines)
            QVERIFY2(!line.contains(QLatin1String("secret")), qPrintable(line));
    }
};

BRINDLEMOOR_NET_TEST_MAIN(LoginWorkerTest)
#include "test_loginworker.moc"
