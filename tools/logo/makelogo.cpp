// Draws the utility's logo, NewTessaronLogo.png: four tiles and the product name.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: makelogo OUTPUT.png\n");
        return 2;
    }
    QImage image(190, 125, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    const QColor tiles[] = {QColor(0x0f, 0x6e, 0x8c), QColor(0x2a, 0x9d, 0x8f), QColor(0xe9, 0xc4, 0x6a),
                            QColor(0xe7, 0x6f, 0x51)};
    for (int i = 0; i < 4; ++i) {
        QPainterPath tile;
        tile.addRoundedRect(QRectF(60 + (i % 2) * 36, 8 + (i / 2) * 36, 32, 32), 6, 6);
        painter.fillPath(tile, tiles[i]);
    }
    painter.setPen(QColor(0x1d, 0x35, 0x57));
    QFont font(QStringLiteral("DejaVu Sans"), 17, QFont::Bold);
    painter.setFont(font);
    painter.drawText(QRectF(0, 84, 190, 36), Qt::AlignCenter, QStringLiteral("Tessaron"));
    painter.end();
    return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
