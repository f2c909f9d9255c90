package quor.nolk.audio;

import java.util.List;

/** The result of one match: the query's size and the ranked references that shared peaks with it. */
public record Matches(long queryFrameCount, long queryPeakCount, List<Match> matches) {
    /** Seconds per analysis-frame offset at 44100 Hz. */
    public static final double SECONDS_PER_FRAME = 2048.0 / 44100.0;

    /**
     * One reference: its id (the order in which it was added), the best offset in frames (query
     * frame minus reference frame), the votes at that offset and its two neighbours, and all votes.
     */
    public record Match(long id, long offset, long votes, long totalVotes) {
        public double offsetSeconds() {
            return offset * SECONDS_PER_FRAME;
        }
    }

    /** Chance of a vote per query peak against foreign audio (measured; see docs/identification.md). */
    public static final double CHANCE_FRACTION = 0.4;
    /** Confidence at and above which a record is accepted (measured; see docs/identification.md). */
    public static final double IDENTIFIED_AT = 4.0;
    /** Fewest votes of an accepted record. */
    public static final long MINIMUM_VOTES = 10;

    /**
     * The confidence of a record's votes for a query of {@code queryPeaks} peaks, the same
     * function as the command-line tool's (tests/verdict.tsv): each peak votes at most once at the
     * best offset, so against foreign audio the votes are at most Binomial(queryPeaks,
     * CHANCE_FRACTION), and the confidence is -log10 P(X &gt;= votes); 0 at or below the mean or
     * without peaks. More votes than peaks count as one per peak.
     */
    public static double recordConfidence(long queryPeaks, long votes) {
        long k0 = Math.min(votes, queryPeaks);
        double n = queryPeaks;
        double v = k0;
        double p = CHANCE_FRACTION;
        if (queryPeaks == 0 || v <= n * p) {
            return 0.0;
        }
        double lnChoose = 0.0;
        for (long i = 1; i <= k0; ++i) {
            lnChoose += StrictMath.log((double) (queryPeaks - k0 + i)) - StrictMath.log((double) i);
        }
        double sum = 1.0;
        double term = 1.0;
        double odds = p / (1.0 - p);
        for (long k = k0; k < queryPeaks && term > 1e-17 * sum; ++k) {
            term *= (double) (queryPeaks - k) / (double) (k + 1) * odds;
            sum += term;
        }
        double lnTail = lnChoose + v * StrictMath.log(p) + (n - v) * StrictMath.log(1.0 - p) + StrictMath.log(sum);
        return -lnTail / StrictMath.log(10.0);
    }

    /** The confidence of one of this result's records. */
    public double confidence(Match m) {
        return recordConfidence(queryPeakCount, m.votes());
    }

    /** Whether this record identifies the query (the same recording held twice gives two). */
    public boolean accepted(Match m) {
        return m.votes() >= MINIMUM_VOTES && confidence(m) >= IDENTIFIED_AT;
    }

    /** The best reference's confidence; 0 without matches. */
    public double confidence() {
        return matches.isEmpty() ? 0.0 : confidence(matches.get(0));
    }

    /** Whether the best reference identifies the query (the same rule as the command-line tool). */
    public boolean identified() {
        return !matches.isEmpty() && accepted(matches.get(0));
    }

    /** Parses a match stream as the native calls return it. */
    public static Matches parse(byte[] stream) {
        return Streams.matches(stream);
    }
}
