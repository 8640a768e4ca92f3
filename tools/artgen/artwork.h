#pragma once

#include "paint.h"

#include <QSize>
#include <QString>
#include <QVector>
#include <functional>

class QPainter;

namespace Art {

// One embedded picture: its file name, pixel size, whether it keeps an alpha channel, and how it is drawn
// onto a transparent (or, without alpha, black) canvas of that size.
struct Artwork
{
    QString name;
    QSize size;
    bool alpha;
    std::function<void(QPainter&)> draw;
};

// Every picture of the launcher, in the order of the resource list.
QVector<Artwork> allArtwork();

// Buttons (buttons.cpp).
void mainButton(QPainter& p, const Tint& tint, State state, const QString& word);
void notSupportedButton(QPainter& p);
void signInButton(QPainter& p, State state);
void exitButton(QPainter& p, State state);
void settingsButton(QPainter& p, State state);
void closeButton(QPainter& p, bool down);

// Small pictures (icons.cpp).
void statusDot(QPainter& p, const QColor& colour);
void exclaimBadge(QPainter& p);
void downloadBadge(QPainter& p);
void cupcakeIcon(QPainter& p);
// state is empty for the bare muffin, else "neutral", "hover", "pressed" or "disabled".
void muffinIcon(QPainter& p, const QString& state, QSize size);
void mailbox(QPainter& p, const QString& state);

// Backgrounds and boards (backgrounds.cpp).
void mainBackground(QPainter& p);
void loginBackground(QPainter& p, bool signIn);
void landscape(QPainter& p, QSize size);
void skyOnly(QPainter& p, QSize size, bool clouds);
void splashSky(QPainter& p);
void logoPicture(QPainter& p);
void newsBoard(QPainter& p);
void panelCard(QPainter& p);
void signpost(QPainter& p);

} // namespace Art
