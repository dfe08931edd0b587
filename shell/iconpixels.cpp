// Build tool: writes the pixels of a PNG image as a C++ header, so that the
// window gets its icon without an image reader, which looks through every
// image format plugin on the system before it decodes anything.
// Usage: iconpixels IMAGE.png HEADER
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <fstream>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: iconpixels IMAGE.png HEADER\n", stderr);
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]), "png");
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        std::fprintf(stderr, "iconpixels: cannot read %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    std::ofstream out(argv[2]);
    out << "// The window icon's pixels, made from its PNG by iconpixels at build time.\n"
           "#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace iconpixels {\n"
        << "constexpr int Width = " << image.width() << ";\n"
        << "constexpr int Height = " << image.height() << ";\n"
        << "// Rows top down, each pixel 0xAARRGGBB, not premultiplied.\n"
        << "constexpr std::array<std::uint32_t, " << image.width() * image.height() << "> Pixels{";
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            out << (x % 8 == 0 ? "\n    " : " ") << "0x" << std::hex << image.pixel(x, y) << std::dec << "u,";
    }
    out << "\n};\n} // namespace iconpixels\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "iconpixels: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
