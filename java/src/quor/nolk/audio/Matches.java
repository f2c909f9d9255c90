package quor.nolk.audio;

import java.util.List;

/**
 * The result of one match: the query's size, the ranked references that shared peaks with it,
 * and what the search that found them did ({@code search}; null for a result read from a match
 * stream).
 */
public record Matches(long queryFrameCount, long queryPeakCount, List<Match> matches, SearchInfo search) {
    /** A result without search information, as a plain match stream gives it. */
    public Matches(long queryFrameCount, long queryPeakCount, List<Match> matches) {
        this(queryFrameCount, queryPeakCount, matches, null);
    }

    /** Seconds per analysis-frame offset at 44100 Hz. */
    public static final double SECONDS_PER_FRAME = 2048.0 / 44100.0;

    /**
     * One reference: its id (the order in which it was added), the best offset in frames (query
     * frame minus reference frame), the votes at that offset and its two neighbours, all votes,
     * and its local runner-up (the highest votes 5 to 300 offsets away) when the library's engine
     * gave the record ({@link Index#match}), -1 when read from a plain match stream.
     */
    public record Match(long id, long offset, long votes, long totalVotes, long runnerUp) {
        /** A record without a runner-up, as a plain match stream gives it. */
        public Match(long id, long offset, long votes, long totalVotes) {
            this(id, offset, votes, totalVotes, -1);
        }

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
     * Local score (votes - M) / sqrt(M + 1), over a record's local runner-up M, at and above which
     * a record of an identify stream ({@link SpeedMatches}) is also accepted (measured; see
     * docs/verdict-local-evaluation.md).
     */
    public static final double LOCAL_AT = 4.0;

    /**
     * The confidence of a record's votes for a query of {@code queryPeaks} peaks, as the library
     * decides it for every interface (tests/verdict.tsv): each peak votes at most once at the
     * best offset, so against foreign audio the votes are at most Binomial(queryPeaks,
     * CHANCE_FRACTION), and the confidence is -log10 P(X &gt;= votes); 0 at or below the mean or
     * without peaks. More votes than peaks count as one per peak.
     */
    public static double recordConfidence(long queryPeaks, long votes) {
        return NolkAudio.confidenceNative(queryPeaks, votes);
    }

    /** The confidence of one of this result's records. */
    public double confidence(Match m) {
        return recordConfidence(queryPeakCount, m.votes());
    }

    /**
     * Whether this record identifies the query (the same recording held twice gives two): by its
     * confidence, or, with its runner-up, its local score (votes - M) / sqrt(M + 1) at
     * {@link #LOCAL_AT}; without a runner-up by its confidence alone.
     */
    public boolean accepted(Match m) {
        return m.runnerUp() >= 0 ? NolkAudio.acceptedLocalNative(queryPeakCount, m.votes(), m.runnerUp(), 1)
                : NolkAudio.acceptedNative(queryPeakCount, m.votes(), 1);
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
