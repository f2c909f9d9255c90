package quor.nolk.audio;

import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * What plays when in a long recording fed block by block, as the command-line tool's
 * {@code monitor} and the Python package's timelines give it (the library decides the segments
 * for all of them). The recording is cut into windows of {@code window} seconds every
 * {@code hop} seconds, each matched against the index with the verdict of {@link Matches};
 * consecutive windows of one reference whose positions agree make one segment, and stretches
 * between segments of at least {@code minGap} seconds are segments of unknown audio.
 *
 * <p>{@link #feed} takes the next PCM (signed 32-bit little-endian, interleaved, 44100 Hz; a block
 * may end inside a sample frame) and returns the segments decided so far, often none;
 * {@link #finish} ends the recording and returns the rest. The index must not take references
 * while the timeline runs (a feed after an add throws {@link IllegalStateException}), and a
 * closed index or timeline throws the same. Calls on one timeline are serialised. Memory stays
 * bounded however long the recording; a timeline that becomes unreachable without being closed
 * is released when the garbage collector finds it.
 */
public final class Timeline implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    /**
     * A stretch of the recording, in analysis frames ({@link Matches#SECONDS_PER_FRAME} each;
     * {@code end} exclusive): a reference ({@code known}, its index {@code id}, {@code anchor} the
     * recording frame where the reference's frame 0 falls, {@code confidence} the best of its
     * {@code windows}) or unknown audio.
     */
    public record Segment(boolean known, long id, long startFrame, long endFrame, long anchor, double confidence,
            long windows) {
        /** Where the segment starts in the recording, in seconds. */
        public double start() {
            return startFrame * Matches.SECONDS_PER_FRAME;
        }

        /** Where the segment ends in the recording, in seconds. */
        public double end() {
            return endFrame * Matches.SECONDS_PER_FRAME;
        }

        /** Where in the reference the segment starts, in seconds (0 for unknown audio). */
        public double position() {
            return known ? ((double) startFrame - (double) anchor) * Matches.SECONDS_PER_FRAME : 0.0;
        }
    }

    /** The native timeline; freed exactly once, by close() or by the cleaner. */
    private static final class Native implements Runnable {
        long handle;

        @Override
        public void run() {
            NolkAudio.timelineFreeNative(handle);
            handle = 0;
        }
    }

    private final Index index;
    private final long references;
    private final int channels;
    private final Native timeline = new Native();
    private final Cleaner.Cleanable cleanable;
    private boolean finished;

    /**
     * A timeline of PCM of {@code channels} channels against {@code index}: windows of
     * {@code window} seconds every {@code hop} seconds (0 &lt; hop &lt;= window), unknown stretches
     * of at least {@code minGap} seconds reported. The windows of an index large enough for its
     * candidate index are searched through it, as {@link Index#match} searches.
     */
    public Timeline(Index index, int channels, double window, double hop, double minGap) {
        this(index, channels, window, hop, minGap, false);
    }

    /** The same, every window voted against every reference when {@code exhaustive}. */
    public Timeline(Index index, int channels, double window, double hop, double minGap, boolean exhaustive) {
        this.index = Objects.requireNonNull(index, "index");
        NolkAudio.checkChannels(channels);
        if (!(hop > 0 && hop <= window) || !(minGap >= 0) || Double.isInfinite(window)) {
            throw new IllegalArgumentException("timeline: hop must be above 0 and not longer than window, and minGap "
                    + "at least 0 (window " + window + ", hop " + hop + ", minGap " + minGap + ")");
        }
        this.channels = channels;
        long[] made = index.read("timeline", handle -> {
            int[] status = new int[1];
            long t = NolkAudio.timelineNewNative(handle, channels, frames(window), frames(hop),
                    (long) Math.floor(minGap / Matches.SECONDS_PER_FRAME + 0.5), exhaustive, status);
            NolkAudio.checked("timeline", null, status);
            return new long[] {t, index.sizeLocked()};
        });
        timeline.handle = made[0];
        references = made[1];
        cleanable = CLEANER.register(this, timeline);
    }

    /** A timeline with the tool's defaults: windows of 10 s every 5 s, gaps of 5 s. */
    public Timeline(Index index, int channels) {
        this(index, channels, 10.0, 5.0, 5.0);
    }

    private static long frames(double seconds) {
        return Math.max(1, (long) Math.floor(seconds / Matches.SECONDS_PER_FRAME + 0.5));
    }

    /** The channels of the PCM this timeline takes. */
    public int channels() {
        return channels;
    }

    private List<Segment> call(String operation, byte[] pcm) {
        if (timeline.handle == 0) {
            throw new IllegalStateException("timeline is closed");
        }
        if (finished) {
            throw new IllegalStateException("timeline is finished");
        }
        return index.read(operation, handle -> {
            if (index.sizeLocked() != references) {
                throw new IllegalStateException("the index took references while the timeline ran");
            }
            int[] status = new int[1];
            byte[] stream = pcm == null ? NolkAudio.timelineFinishNative(timeline.handle, status)
                                        : NolkAudio.timelineFeedNative(timeline.handle, pcm, status);
            return Streams.segments(NolkAudio.checked(operation, stream, status), operation);
        });
    }

    /** Feeds the next bytes of the recording; the segments decided since the last call. */
    public synchronized List<Segment> feed(byte[] pcm) {
        Objects.requireNonNull(pcm, "pcm");
        return call("feed", pcm);
    }

    /** Feeds the next interleaved samples of the recording (whole frames or not). */
    public List<Segment> feed(int[] samples) {
        return feed(NolkAudio.pcm(samples));
    }

    /** Ends the recording; the remaining segments, through its end. The timeline takes no more. */
    public synchronized List<Segment> finish() {
        try {
            return call("finish", null);
        } finally {
            finished = true;
        }
    }

    /** The segments of a whole recording held in memory, fed in blocks. */
    public static List<Segment> of(Index index, byte[] pcm, int channels, double window, double hop, double minGap) {
        Objects.requireNonNull(pcm, "pcm");
        try (Timeline t = new Timeline(index, channels, window, hop, minGap)) {
            List<Segment> out = new ArrayList<>();
            int block = (int) Math.min(1L << 30, 4L * channels * (1 << 18));  // about 6 s of sound
            for (int at = 0; at < pcm.length; at += block) {
                out.addAll(t.feed(java.util.Arrays.copyOfRange(pcm, at, Math.min(pcm.length, at + block))));
            }
            out.addAll(t.finish());
            return List.copyOf(out);
        }
    }

    @Override
    public synchronized void close() {
        if (timeline.handle != 0) {
            cleanable.clean();
        }
    }
}
