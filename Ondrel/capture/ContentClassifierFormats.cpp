/*
 * Turns colour text into hex, rgb() and hsl() strings, and a byte count into words for a file
 * size. parseColor reads either a "#" form of 3, 6 or 8 hex digits or any text beginning "rgb",
 * whose first three runs of digits are taken as 0..255 components. Both paths scale the components
 * to 0..1 and pass them to formatColor. fileSizeString steps up in units of 1000 and prints the
 * number with the default locale's decimal point.
 */
#include "capture/ContentClassifier.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <iterator>

// Colour conversion and file-size wording: the value formats the classifier writes.

namespace {

// Truncation toward zero of a component scaled to 0..255 (more when not clamped).
int scaled(double component)
{
    // For example, 0.5 gives 127.5, which truncates to 127.
    return static_cast<int>(component * 255.0);
}

ContentClassifier::ParsedColor formatColor(double red, double green, double blue)
{
    const int r = scaled(red);
    const int g = scaled(green);
    const int b = scaled(blue);
    ContentClassifier::ParsedColor result;
    result.hex = QStringLiteral("#%1%2%3")
                     .arg(r, 2, 16, QLatin1Char('0'))
                     .arg(g, 2, 16, QLatin1Char('0'))
                     .arg(b, 2, 16, QLatin1Char('0'))
                     .toUpper();
    result.rgb = QStringLiteral("rgb(%1, %2, %3)").arg(r).arg(g).arg(b);

    const double maxValue = std::max({red, green, blue});
    const double minValue = std::min({red, green, blue});
    const double lightness = (maxValue + minValue) / 2.0;
    double hue = 0.0;
    double saturation = 0.0;
    // A grey (all three equal) keeps hue and saturation at 0, so d is never zero below.
    if (maxValue != minValue) {
        const double d = maxValue - minValue;
        saturation = lightness > 0.5 ? d / (2.0 - maxValue - minValue) : d / (maxValue + minValue);
        double sector = 0.0;
        if (red == maxValue)
            sector = std::fmod((green - blue) / d, 6.0);
        else if (green == maxValue)
            sector = (blue - red) / d + 2.0;
        else
            sector = (red - green) / d + 4.0;
        // A red-led colour with blue above green gives a negative sector: 1, 0, 0.5 gives d = 1,
        // sector -0.5, hue -30, corrected to 330.
        hue = std::fmod(sector * 60.0, 360.0);
        if (hue < 0.0)
            hue += 360.0;
    }
    // "#F00" ends here as hue 0, saturation 1 and lightness 0.5, written "hsl(0, 100%, 50%)".
    result.hsl = QStringLiteral("hsl(%1, %2%, %3%)")
                     .arg(static_cast<int>(hue))
                     .arg(static_cast<int>(saturation * 100.0))
                     .arg(static_cast<int>(lightness * 100.0));
    return result;
}

} // namespace

std::optional<ContentClassifier::ParsedColor> ContentClassifier::parseColor(const QString &text) const
{
    if (text.startsWith(u'#')) {
        const QString digits = text.mid(1);
        bool ok = false;
        const quint64 value = digits.toULongLong(&ok, 16);
        // Only plain hex digits: toULongLong alone would also take a "0x" prefix or a sign.
        const bool plainHex = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
            const char16_t u = c.unicode();
            return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        });
        if (!ok || !plainHex)
            return std::nullopt;
        switch (digits.size()) {
        case 3:
            // Each digit is one nibble: "#abc" gives 0xabc, so red is 0xa = 10, scaled as 10/15.
            return formatColor(double((value >> 8) & 0xF) / 15.0, double((value >> 4) & 0xF) / 15.0,
                               double(value & 0xF) / 15.0);
        case 6:
        case 8: // the leading alpha pair is dropped
            return formatColor(double((value >> 16) & 0xFF) / 255.0, double((value >> 8) & 0xFF) / 255.0,
                               double(value & 0xFF) / 255.0);
        default:
            return std::nullopt;
        }
    }

    if (text.startsWith(QLatin1String("rgb"))) {
        QList<int> components;
        QString piece;
        const auto flush = [&] {
            bool ok = false;
            const int number = piece.toInt(&ok); // ASCII digits only; other scripts' digits drop out
            if (ok)
                components.append(number);
            piece.clear();
        };
        for (const QChar c : text) {
            if (c.isDigit()) {
                piece.append(c);
            } else if (!piece.isEmpty()) {
                flush();
            }
        }
        if (!piece.isEmpty())
            flush();
        if (components.size() < 3)
            return std::nullopt;
        return formatColor(components[0] / 255.0, components[1] / 255.0, components[2] / 255.0);
    }

    return std::nullopt;
}

QString ContentClassifier::fileSizeString(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    constexpr double unitStep = 1000.0;
    // Negative counts also land here, printed as "<n> bytes".
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);

    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr int unitCount = int(std::size(units));
    double value = double(bytes) / unitStep;
    int unit = 0;
    // Kilobytes are whole, megabytes carry one decimal, larger units two; a value that rounds
    // up to 1000 moves to the next unit.
    const auto decimalsFor = [](int u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
    // The loop stops at the last unit, so the index never passes the end of units. For example,
    // 999 999 bytes gives 999.999 KB, which rounds to 1000, so it moves to MB. There 0.999999
    // rounds to 1.0 at one decimal, which is below 1000.
    while (unit + 1 < unitCount) {
        const double factor = std::pow(10.0, decimalsFor(unit));
        if (std::abs(std::round(value * factor) / factor) < unitStep)
            break;
        value /= unitStep;
        ++unit;
    }
    QString number = QLocale().toString(value, 'f', decimalsFor(unit));
    const QString point = QLocale().decimalPoint();
    // Zeros are trimmed only after a decimal point, so "100 KB" keeps its own zeros while "1.0"
    // becomes "1" and prints "1 MB".
    if (number.contains(point)) {
        while (number.endsWith(u'0'))
            number.chop(1);
        if (number.endsWith(point))
            number.chop(point.size());
    }
    return number + u' ' + QLatin1String(units[unit]);
}
