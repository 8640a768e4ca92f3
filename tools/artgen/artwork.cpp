/*
 * Builds the full list of pictures the generator renders, each as a file name, pixel size, alpha
 * flag and a drawing callback, without drawing anything itself. The caller is expected to run each
 * callback on a canvas of the stated size. Buttons with states are expanded over the four-entry
 * states table, so one stem yields four files whose names are the stem, the state suffix and
 * ".png". The lambdas capture only the values they need (state, tint, word or a string literal) by
 * value, so they stay valid after this function returns. The returned vector keeps the order of
 * the add calls.
 */
#include "artwork.h"

#include <QPainter>

namespace Art {

using namespace Palette;

QVector<Artwork> allArtwork()
{
    QVector<Artwork> list;
    // Alpha defaults to true; only the two sky pictures pass false.
    const auto add = [&list](const QString& name, int w, int h, std::function<void(QPainter&)> draw,
                             bool alpha = true) {
        list.append({name, QSize(w, h), alpha, std::move(draw)});
    };
    // Neutral has an empty suffix, so the neutral picture keeps the bare name, e.g. "play.png",
    // while the others become "play_hover.png", "play_clicked.png" and "play_disabled.png".
    const struct
    {
        State state;
        const char* suffix;
    } states[] = {{State::Neutral, ""},
                  {State::Hover, "_hover"},
                  {State::Clicked, "_clicked"},
                  {State::Disabled, "_disabled"}};
    // For example, named("exit", "_clicked") gives "exit_clicked.png".
    const auto named = [](const char* stem, const char* suffix) {
        return QLatin1String(stem) + QLatin1String(suffix) + QLatin1String(".png");
    };

    add("bg.png", 1432, 786, [](QPainter& p) { landscape(p, QSize(1432, 786)); });
    add("bgv3.png", 1270, 635, mainBackground);
    add("bgv4.png", 2648, 1309, [](QPainter& p) { landscape(p, QSize(2648, 1309)); });
    add(
        "sky.png", 2646, 1310, [](QPainter& p) { skyOnly(p, QSize(2646, 1310), false); }, false);
    add(
        "sky_clouds.png", 2646, 1310, [](QPainter& p) { skyOnly(p, QSize(2646, 1310), true); }, false);
    add("logo.png", 1254, 378, logoPicture);
    add("splash_sky.png", 858, 594, splashSky);
    add("news.png", 850, 700, newsBoard);
    add("init.png", 840, 473, [](QPainter& p) { loginBackground(p, false); });
    add("sign_in.png", 840, 473, [](QPainter& p) { loginBackground(p, true); });
    add("panel.png", 512, 512, panelCard);
    add("sign2.png", 280, 421, signpost);
    // The string literals have static storage, so capturing their pointers is enough; this gives
    // mail_closed.png, mail_hover.png and mail_opened.png.
    for (const char* state : {"closed", "hover", "opened"})
        add(named("mail_", state), 236, 276, [state](QPainter& p) { mailbox(p, QLatin1String(state)); });

    const struct
    {
        const char* family;
        const char* word;
        Tint tint;
    } families[] = {{"download_now", "DOWNLOAD NOW", {blueberry, blueberryDark}},
                    {"play", "PLAY", {mint, mintDark}},
                    {"update", "UPDATE", {caramel, caramelDark}}};
    // Three families times four states give twelve 218x83 buttons.
    for (const auto& f : families) {
        for (const auto& s : states) {
            // Copies only the fields the closure needs, so each closure owns its own word, tint
            // and state.
            const QString word = QLatin1String(f.word);
            const Tint tint = f.tint;
            const State state = s.state;
            add(named(f.family, s.suffix), 218, 83, [=](QPainter& p) { mainButton(p, tint, state, word); });
        }
    }
    add("not_supported.png", 218, 83, notSupportedButton);
    for (const auto& s : states) {
        const State state = s.state;
        // The sign-in button has no bare name: its empty neutral suffix is replaced by "_neutral",
        // giving "signin_neutral.png".
        add(named("signin", *s.suffix ? s.suffix : "_neutral"), 213, 56,
            [state](QPainter& p) { signInButton(p, state); });
    }
    add("cupcake.png", 128, 128, cupcakeIcon);
    // An empty state string selects the bare muffin.
    add("muffin.png", 96, 96, [](QPainter& p) { muffinIcon(p, QString(), QSize(96, 96)); });
    for (const char* state : {"disabled", "hover", "neutral"})
        add(named("muffin_", state), 96, 96,
            [state](QPainter& p) { muffinIcon(p, QLatin1String(state), QSize(96, 96)); });
    // The pressed muffin is two pixels smaller than the other muffins.
    add("muffin_pressed.png", 94, 94,
        [](QPainter& p) { muffinIcon(p, QStringLiteral("pressed"), QSize(94, 94)); });
    for (const auto& s : states) {
        const State state = s.state;
        add(named("exit", s.suffix), 70, 70, [state](QPainter& p) { exitButton(p, state); });
    }
    for (const auto& s : states) {
        const State state = s.state;
        add(named("settings", s.suffix), 69, 63, [state](QPainter& p) { settingsButton(p, state); });
    }
    add("close_down.png", 64, 64, [](QPainter& p) { closeButton(p, true); });
    add("close_up.png", 64, 64, [](QPainter& p) { closeButton(p, false); });
    add("download.png", 36, 43, downloadBadge);
    add("exclaim.png", 33, 77, exclaimBadge);
    // The three status dots differ only in colour.
    add("server_offline.png", 32, 32, [](QPainter& p) { statusDot(p, QColor(0xe2, 0x40, 0x3b)); });
    add("server_online.png", 32, 32, [](QPainter& p) { statusDot(p, QColor(0x35, 0xc2, 0x4a)); });
    add("server_unknown.png", 32, 32, [](QPainter& p) { statusDot(p, QColor(0xa8, 0xa6, 0xae)); });
    return list;
}

} // namespace Art
