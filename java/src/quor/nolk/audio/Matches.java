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

    /** Parses a match stream as the native calls return it. */
    public static Matches parse(byte[] stream) {
        return Streams.matches(stream);
    }
}
