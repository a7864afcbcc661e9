/*
 * Builds, once per process, a hash from currency code to the units of that currency that one
 * dollar buys. The first call runs the lambda; later calls return the same table. The hash is
 * read-only after it is built and lasts until the program ends.
 */
#include "PurchaseSignals.h"

#include <utility>

// Units of each currency that one US dollar buys; approximate, for reporting only.
const QHash<QString, double> &usdExchangeRates()
{
    // A function-local static is initialised once, even when callers race: the other callers wait
    // for the first one to finish.
    static const QHash<QString, double> rates = [] {
        // Plain pairs form a constant array that needs no construction at run time; only the QHash
        // is built at run time.
        static constexpr std::pair<const char *, double> kRows[] = {
        {"AED", 3.6725}, {"AFN", 73.5}, {"ALL", 95.1}, {"AMD", 396.2}, {"ANG", 1.79}, {"AOA", 918.5},
        {"ARS", 1052.5}, {"AUD", 1.5742}, {"AWG", 1.79}, {"AZN", 1.7}, {"BAM", 1.8645}, {"BBD", 2.0},
        {"BDT", 121.6}, {"BGN", 1.8645}, {"BHD", 0.376}, {"BIF", 2960.4}, {"BMD", 1.0}, {"BND", 1.3512},
        {"BOB", 6.92}, {"BRL", 5.7132}, {"BSD", 1.0}, {"BTN", 86.7955}, {"BWP", 13.86}, {"BYN", 3.27},
        {"BZD", 2.0}, {"CAD", 1.4182}, {"CDF", 2855.0}, {"CHF", 0.8997}, {"CLP", 950.2}, {"CNY", 7.2626},
        {"COP", 4150.3}, {"CRC", 506.4}, {"CUP", 24.0}, {"CVE", 105.1}, {"CZK", 23.95}, {"DJF", 177.721},
        {"DKK", 7.11}, {"DOP", 61.9}, {"DZD", 135.0}, {"EGP", 50.6}, {"ERN", 15.0}, {"ETB", 127.5},
        {"EUR", 0.9533}, {"FJD", 2.31}, {"FKP", 0.7948}, {"FOK", 7.11}, {"GBP", 0.7948}, {"GEL", 2.82},
        {"GGP", 0.7948}, {"GHS", 15.4}, {"GIP", 0.7948}, {"GMD", 72.5}, {"GNF", 8620.0}, {"GTQ", 7.72},
        {"GYD", 209.3}, {"HKD", 7.7803}, {"HNL", 25.5}, {"HRK", 7.18}, {"HTG", 130.8}, {"HUF", 384.6},
        {"IDR", 16300.0}, {"ILS", 3.56}, {"IMP", 0.7948}, {"INR", 86.7955}, {"IQD", 1310.0}, {"IRR", 42000.0},
        {"ISK", 139.8}, {"JEP", 0.7948}, {"JMD", 157.6}, {"JOD", 0.709}, {"JPY", 152.3479}, {"KES", 129.2},
        {"KGS", 87.4}, {"KHR", 4010.0}, {"KID", 1.5742}, {"KMF", 469.0}, {"KRW", 1440.3458}, {"KWD", 0.3085},
        {"KYD", 0.8333}, {"KZT", 517.8}, {"LAK", 21850.0}, {"LBP", 89500.0}, {"LKR", 298.1}, {"LRD", 199.0},
        {"LSL", 18.4}, {"LYD", 4.91}, {"MAD", 10.0}, {"MDL", 18.7}, {"MGA", 4690.0}, {"MKD", 58.7},
        {"MMK", 2098.0}, {"MNT", 3430.0}, {"MOP", 8.01}, {"MRU", 39.9}, {"MUR", 46.5}, {"MVR", 15.42},
        {"MWK", 1740.0}, {"MXN", 20.45}, {"MYR", 4.45}, {"MZN", 63.9}, {"NAD", 18.4}, {"NGN", 1540.0},
        {"NIO", 36.8}, {"NOK", 11.22}, {"NPR", 138.9}, {"NZD", 1.7612}, {"OMR", 0.3845}, {"PAB", 1.0},
        {"PEN", 3.72}, {"PGK", 4.02}, {"PHP", 58.1}, {"PKR", 279.3}, {"PLN", 4.03}, {"PYG", 7880.0},
        {"QAR", 3.64}, {"RON", 4.74}, {"RSD", 111.7}, {"RUB", 97.2}, {"RWF", 1410.0}, {"SAR", 3.75},
        {"SBD", 8.45}, {"SCR", 14.3}, {"SDG", 510.0}, {"SEK", 10.95}, {"SGD", 1.3512}, {"SHP", 0.7948},
        {"SLE", 22.7}, {"SLL", 22700.0}, {"SOS", 571.3}, {"SRD", 35.1}, {"SSP", 4300.0}, {"STN", 23.36},
        {"SYP", 12950.0}, {"SZL", 18.4}, {"THB", 33.9}, {"TJS", 10.93}, {"TMT", 3.5}, {"TND", 3.19},
        {"TOP", 2.39}, {"TRY", 35.9}, {"TTD", 6.77}, {"TVD", 1.5742}, {"TWD", 32.8}, {"TZS", 2540.0},
        {"UAH", 41.6}, {"UGX", 3680.0}, {"UYU", 43.6}, {"UZS", 12950.0}, {"VES", 57.2}, {"VND", 25400.0},
        {"VUV", 121.5}, {"WST", 2.81}, {"XAF", 625.3371}, {"XCD", 2.7}, {"XDR", 0.7652}, {"XOF", 625.3371},
        {"XPF", 113.8}, {"YER", 248.5}, {"ZAR", 18.4}, {"ZMW", 28.1}, {"ZWL", 26.8},
        };
        QHash<QString, double> table;
        // Reserving for every row up front avoids rehashing while the rows are inserted.
        table.reserve(static_cast<qsizetype>(std::size(kRows)));
        for (const auto &[code, rate] : kRows)
            table.insert(QString::fromLatin1(code), rate);
        return table;
    }();
    // The returned reference stays valid for the life of the process.
    return rates;
}
