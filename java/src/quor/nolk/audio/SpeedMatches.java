package quor.nolk.audio;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.TreeMap;

/**
 * The result of matching a query played a few percent fast or slow, as the command-line tool's
 * {@code match --speed-tolerance}: the query stretched in time by a few factors spanning the
 * tolerance (1 among them), each stretched copy matched as an ordinary query, and each reference's
 * best record over the factors kept, with its factor. The extra tries raise the threshold by
 * log10 of their number ({@link #identifiedAt(int)}). The same factors, stretched samples (integer
 * arithmetic, bit for bit), records and verdict as the tool and the Python package.
 *
 * @param queryFrameCount the query's frames as given (factor 1)
 * @param queryPeakCount the query's peaks as given
 * @param tries the number of factors tried
 * @param matches by confidence, then votes, descending, then id
 */
public record SpeedMatches(long queryFrameCount, long queryPeakCount, int tries, List<Match> matches) {
    /** How far, in percent, a query's speed may lie from the nearest factor tried. */
    public static final double SPEED_MISMATCH = 1.0;
    /** The highest tolerance taken, in percent. */
    public static final double MAX_SPEED_TOLERANCE = 10.0;

    private static final int BITS = 31;

    /**
     * One reference's best record: as {@link Matches.Match}, with the factor it came from (the
     * query was played this many times as fast), the stretched query's frame and peak counts, and
     * the record's confidence.
     */
    public record Match(long id, long offset, long votes, long totalVotes, double speed, long queryFrameCount,
            long queryPeakCount, double confidence) {
        public double offsetSeconds() {
            return offset * Matches.SECONDS_PER_FRAME;
        }
    }

    /**
     * The factors tried for a tolerance in percent (0 to 10): an odd number n of them, the fewest
     * (3 at least) that leave every speed within the tolerance within {@link #SPEED_MISMATCH} of
     * one, 1 first, then 1 -+ k * 2 * tolerance / n. Only 1 for 0.
     */
    public static double[] factors(double tolerance) {
        if (!(tolerance >= 0 && tolerance <= MAX_SPEED_TOLERANCE)) {
            throw new IllegalArgumentException("speed tolerance " + tolerance + " is not a number from 0 to 10");
        }
        if (!(tolerance > 0)) {
            return new double[] {1.0};
        }
        int n = Math.max(3, (int) Math.ceil(tolerance / SPEED_MISMATCH - 1e-9));
        n += 1 - n % 2;
        double[] f = new double[n];
        f[0] = 1.0;
        for (int k = 1; k <= n / 2; ++k) {
            double d = 2.0 * tolerance * k / n / 100.0;
            f[2 * k - 1] = 1.0 - d;
            f[2 * k] = 1.0 + d;
        }
        return f;
    }

    /** The threshold of a query tried {@code tries} times: IDENTIFIED_AT + log10(tries). */
    public static double identifiedAt(int tries) {
        return tries <= 1 ? Matches.IDENTIFIED_AT : Matches.IDENTIFIED_AT + StrictMath.log10(tries);
    }

    /**
     * Interleaved samples stretched in time by {@code factor} (0.5 to 2) by linear interpolation
     * in integers: output frame j sits at input position j * step / 2^31, step the rounded 2^31 /
     * factor, and is a + (b - a) * t / 2^31 rounded.
     */
    public static int[] stretch(int[] samples, int channels, double factor) {
        int ch = Math.max(channels, 1);
        long frames = samples.length / ch;
        if (frames == 0 || !(factor >= 0.5 && factor <= 2.0)) {
            return new int[0];
        }
        long step = Math.round((double) (1L << BITS) / factor);  // halves up: the same for positive values as llround
        long last = (frames - 1) << BITS;
        long n = last / step + 1;
        int[] out = new int[Math.toIntExact(Math.multiplyExact(n, (long) ch))];
        long mask = (1L << BITS) - 1;
        long half = 1L << (BITS - 1);
        for (long j = 0; j < n; ++j) {
            long pos = j * step;
            long i = pos >>> BITS;
            long k = Math.min(i + 1, frames - 1);
            long t = pos & mask;
            for (int c = 0; c < ch; ++c) {
                long a = samples[(int) (i * ch + c)];
                long d = samples[(int) (k * ch + c)] - a;
                out[(int) (j * ch + c)] = (int) (a + ((d * t + half) >> BITS));
            }
        }
        return out;
    }

    /** Matches interleaved samples at 44100 Hz against {@code index} at every factor of the tolerance. */
    public static SpeedMatches match(Index index, int[] samples, int channels, double tolerance) {
        double[] fs = factors(tolerance);
        TreeMap<Long, Match> best = new TreeMap<>();
        long frames = 0;
        long peaks = 0;
        for (double f : fs) {
            Matches m = index.match(f == 1.0 ? samples : stretch(samples, channels, f), channels);
            if (f == 1.0) {
                frames = m.queryFrameCount();
                peaks = m.queryPeakCount();
            }
            for (Matches.Match r : m.matches()) {
                Match s = new Match(r.id(), r.offset(), r.votes(), r.totalVotes(), f, m.queryFrameCount(), m.queryPeakCount(),
                        m.confidence(r));
                Match b = best.get(r.id());
                if (b == null || s.confidence() > b.confidence() || (s.confidence() == b.confidence() && s.votes() > b.votes())) {
                    best.put(r.id(), s);
                }
            }
        }
        List<Match> list = new ArrayList<>(best.values());
        list.sort(Comparator.comparingDouble(Match::confidence).reversed().thenComparing(Comparator.comparingLong(Match::votes).reversed()));
        return new SpeedMatches(frames, peaks, fs.length, List.copyOf(list));
    }

    /** Whether this record identifies the query, at the threshold of {@link #tries()} tries. */
    public boolean accepted(Match m) {
        return m.votes() >= Matches.MINIMUM_VOTES && m.confidence() >= identifiedAt(tries);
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
