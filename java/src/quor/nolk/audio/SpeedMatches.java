package quor.nolk.audio;

import java.util.List;

/**
 * The result of matching a query played a few percent fast or slow, as the command-line tool's
 * {@code match --speed-tolerance}, decided by the library's engine: the query stretched in time
 * by a few factors spanning the tolerance (1 among them), each stretched copy matched as an
 * ordinary query, and each reference's best record over the factors kept, with its factor. The
 * extra tries raise the threshold by log10 of their number ({@link #identifiedAt(int)}). The
 * same records and verdict as the tool and the Python package, which ask the same functions.
 *
 * @param queryFrameCount the query's frames as given (factor 1)
 * @param queryPeakCount the query's peaks as given
 * @param tries the number of factors tried
 * @param matches by confidence, then votes, descending, then id
 * @param search what the search that found them did; null for a result parsed from a stream
 */
public record SpeedMatches(long queryFrameCount, long queryPeakCount, int tries, List<Match> matches, SearchInfo search) {
    /** A result without search information, as a parsed identify stream gives it. */
    public SpeedMatches(long queryFrameCount, long queryPeakCount, int tries, List<Match> matches) {
        this(queryFrameCount, queryPeakCount, tries, matches, null);
    }

    /** The highest tolerance taken, in percent. */
    public static final double MAX_SPEED_TOLERANCE = 10.0;

    /**
     * One reference's best record: as {@link Matches.Match}, with the factor it came from (the
     * query was played this many times as fast), the stretched query's frame and peak counts, and
     * the record's confidence, and its local runner-up (the highest votes 5 to 300 offsets away
     * from its offset).
     */
    public record Match(long id, long offset, long votes, long totalVotes, double speed, long queryFrameCount,
            long queryPeakCount, double confidence, long runnerUp) {
        public double offsetSeconds() {
            return offset * Matches.SECONDS_PER_FRAME;
        }
    }

    /** The threshold of a query tried {@code tries} times: IDENTIFIED_AT + log10(tries). */
    public static double identifiedAt(int tries) {
        return NolkAudio.identifiedAtNative(tries);
    }

    static void checkTolerance(double tolerance) {
        if (!(tolerance >= 0 && tolerance <= MAX_SPEED_TOLERANCE)) {
            throw new IllegalArgumentException("speed tolerance " + tolerance + " is not a number from 0 to 10");
        }
    }

    /** Matches interleaved samples at 44100 Hz against {@code index} at every speed the tolerance tries. */
    public static SpeedMatches match(Index index, int[] samples, int channels, double tolerance) {
        return index.matchAtSpeeds(samples, channels, tolerance);
    }

    /** The same result with what its search did. */
    SpeedMatches withSearch(SearchInfo info) {
        return new SpeedMatches(queryFrameCount, queryPeakCount, tries, matches, info);
    }

    /** Parses the engine's identify stream. */
    public static SpeedMatches parse(byte[] stream) {
        return Streams.identify(stream);
    }

    /**
     * Whether this record identifies the query, at the thresholds of {@link #tries()} tries: by its
     * confidence or by its margin over its local runner-up.
     */
    public boolean accepted(Match m) {
        return NolkAudio.acceptedLocalNative(m.queryPeakCount(), m.votes(), m.runnerUp(), tries);
    }

    /** The best reference's confidence; 0 without matches. */
    public double confidence() {
        return matches.isEmpty() ? 0.0 : matches.get(0).confidence();
    }

    /** Whether the best reference identifies the query. */
    public boolean identified() {
        return !matches.isEmpty() && accepted(matches.get(0));
    }

    /** The best reference's factor, 1 without matches. */
    public double speed() {
        return matches.isEmpty() ? 1.0 : matches.get(0).speed();
    }
}
