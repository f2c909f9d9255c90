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

    /** Confidence at and above which {@link #identified()} holds (measured; see the README). */
    public static final double IDENTIFIED_AT = 2.5;
    /** Fewest votes of the best reference for {@link #identified()}. */
    public static final long MINIMUM_VOTES = 10;

    /**
     * How far the best reference stands above the runner-up, in units of the runner-up's chance
     * spread: (votes1 - votes2) / sqrt(votes2 + 1); 0 without matches. Raw votes alone do not
     * tell a match from audio that is not in the index.
     */
    public double confidence() {
        if (matches.isEmpty()) {
            return 0.0;
        }
        double first = matches.get(0).votes();
        double second = matches.size() > 1 ? matches.get(1).votes() : 0.0;
        return (first - second) / Math.sqrt(second + 1.0);
    }

    /** Whether the best reference identifies the query (the same rule as the command-line tool). */
    public boolean identified() {
        return !matches.isEmpty() && matches.get(0).votes() >= MINIMUM_VOTES && confidence() >= IDENTIFIED_AT;
    }

    /** Parses a match stream as the native calls return it. */
    public static Matches parse(byte[] stream) {
        return Streams.matches(stream);
    }
}
