// Draws the utility's pictures: the logo NewTessaronLogo.png (four tiles and the product name) and, with --icon,
// the square menu icon (the four tiles alone, which stay readable down to 16 pixels).
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The four tiles, two by two, filling `area`.
void drawTiles(QPainter &painter, const QRectF &area) {
    // Taken in reading order: top left, top right, bottom left, bottom right.
    const QColor tiles[] = {QColor(0x0f, 0x6e, 0x8c), QColor(0x2a, 0x9d, 0x8f), QColor(0xe9, 0xc4, 0x6a),
                            QColor(0xe7, 0x6f, 0x51)};
    // Two sides and one gap fill the width in the ratio 8:1:8. A width of 68 gives a gap of 4 and
    // sides of 32, with corner radius 6. The height is never consulted, so the area should be
    // square.
    const qreal gap = area.width() / 17;
    const qreal side = (area.width() - gap) / 2;
    for (int i = 0; i < 4; ++i) {
        QPainterPath tile;
        tile.addRoundedRect(
            QRectF(area.left() + (i % 2) * (side + gap), area.top() + (i / 2) * (side + gap), side, side),
            side * 0.1875, side * 0.1875);
        painter.fillPath(tile, tiles[i]);
    }
}

QImage logo() {
    QImage image(190, 125, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is cleared before anything is painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawTiles(painter, QRectF(60, 8, 68, 68));
    painter.setPen(QColor(0x1d, 0x35, 0x57));
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 17, QFont::Bold));
    painter.drawText(QRectF(0, 84, 190, 36), Qt::AlignCenter, QStringLiteral("Tessaron"));
    return image;
}

QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // One sixteenth on each edge: a size of 16 leaves a margin of 1 and 14 for the tiles.
    const qreal margin = size / 16.0;
    drawTiles(painter, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    return image;
}

} // namespace

int main(int argc, char *argv[]) {
    // Has to exist before logo() draws text, as Qt's fonts need it. It also removes the options Qt
    // itself recognises from argc and argv, so the counts below are tested afterwards.
    QGuiApplication app(argc, argv);
    QImage image;
    const char *output = nullptr;
    if (argc == 2) {
        image = logo();
        output = argv[1];
    } else if (argc == 4 && std::strcmp(argv[1], "--icon") == 0 && std::atoi(argv[2]) >= 16) {
        // atoi gives 0 for text that is no number, so such a size already fell through to the
        // usage message.
        image = icon(std::atoi(argv[2]));
        output = argv[3];
    } else {
        std::fprintf(stderr, "usage: makelogo OUTPUT.png | makelogo --icon SIZE OUTPUT.png\n");
        return 2;
    }
    return image.save(QString::fromLocal8Bit(output), "PNG") ? 0 : 1;
}
