#pragma once

#include <QColor>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QVector>

class QPainter;

namespace Art {

// Where the pieces of a moorland picture stand, in pixels of the picture being drawn.
struct Scene
{
    struct Wumble
    {
        QPointF feet;
        qreal size;
        QColor fur;
        bool waving;
    };
    struct Thing
    {
        QPointF at;
        qreal size;
    };

    qreal farRidge = 0;  // the distant heather hills
    qreal midRidge = 0;  // the moor
    qreal nearRidge = 0; // the meadow in front
    qreal waves = 3;     // hills across the picture
    QPointF sun;
    qreal sunRadius = 0;
    QVector<Thing> clouds; // centre of the cloud's base and its width
    QRectF knoll;          // an extra round hill in front, if not empty
    QPointF cottage;       // the middle of the cottage's door step
    qreal cottageScale = 0;
    QPointF pathEnd; // where the path from the door leaves the picture
    qreal pathWidth = 0;
    QVector<Wumble> wumbles;
    QVector<Thing> tarts;
    QVector<Thing> bushes;
    int heatherPatches = 0;
};

void drawScene(QPainter& p, const QRectF& area, const Scene& scene);

void skyGradient(QPainter& p, const QRectF& area, qreal horizon);
void sun(QPainter& p, QPointF centre, qreal radius);
void cloud(QPainter& p, QPointF base, qreal width);
void cupcakeCottage(QPainter& p, QPointF doorStep, qreal scale);
void wumble(QPainter& p, QPointF feet, qreal size, const QColor& fur, bool waving);
void plumTart(QPainter& p, QPointF centre, qreal radius);
void bush(QPainter& p, QPointF base, qreal size);
// A paper cake case: the trapezoid from its top edge (left, right) to its bottom edge, with stripes.
void pleatedCup(QPainter& p, QLineF top, QLineF bottom, int pleats, const QColor& paper, const QColor& pleat,
                const QColor& rim, qreal rimWidth);
// A glossy blueberry.
void blueberryBall(QPainter& p, QPointF centre, qreal radius, qreal outline);
// A tuft of grass whose foot is an ellipse of the given width round the centre.
void grassTuft(QPainter& p, QPointF centre, qreal width);
// The game's name in its lettering, as large as fits the box.
void logoText(QPainter& p, const QRectF& box);
// A cream card with a crust rim and a stitched inner line, over a soft shadow.
void card(QPainter& p, const QRectF& rect, qreal radius);

} // namespace Art
