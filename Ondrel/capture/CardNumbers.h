#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Card numbers where only markup holds them: addresses, attributes, scripts and field
// instructions are full of long ids, and about one in ten has a valid check digit. Any thread.
namespace CardNumbers
{

// Whether a card could be these digits (values 0 to 9): a prefix an issuer gives out, a length
// that issuer uses, and a valid check digit.
bool couldBeCard(const uint8_t *digits, size_t count);

// Whether `text` (markup as the patterns read it, one piece a line) holds a number that could be
// a card, written as cards are written, in groups ("4111 1111 1111 1111", "3782-822463-10005"),
// or named as one: right after a field or key such as card, cc, pan, cardNumber or cc-number
// ("cc=4111111111111111", "\"card\": \"4111111111111111\"", "card no. 4111111111111111").
bool inMarkup(const QString &text);

} // namespace CardNumbers
