package quor.nolk.audio;

import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.function.LongFunction;
import java.util.concurrent.locks.ReadWriteLock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A set of reference signatures to match queries against. References get the ids 0, 1, 2, ...
 * in the order in which they are added; a refused add takes no id.
 *
 * <p>Safe to share between threads: matches run concurrently, while {@link #add} and
 * {@link #close} wait for them. After {@link #close} every call but close throws
 * {@link IllegalStateException}; closing twice is harmless. An index that becomes unreachable
 * without being closed releases its native memory when the garbage collector finds it.
 */
public final class Index implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    /** The native builder; freed exactly once, by close() or by the cleaner. */
    private static final class Native implements Runnable {
        long handle = NolkAudio.indexNewNative();

        @Override
        public void run() {
            NolkAudio.indexFreeNative(handle);
            handle = 0;
        }
    }

    private final ReadWriteLock lock = new ReentrantReadWriteLock();
    private final Native builder = new Native();
    private final Cleaner.Cleanable cleanable = CLEANER.register(this, builder);
    private long handle = builder.handle;
    private long size;

    public Index() {}

    private void checkOpen() {
        if (handle == 0) {
            throw new IllegalStateException("index is closed");
        }
    }

    /** Adds the PCM of one reference recording and returns its id. */
    public long add(byte[] pcm, int channels) {
        Objects.requireNonNull(pcm, "pcm");
        NolkAudio.checkChannels(channels);
        return append("add", status -> NolkAudio.indexAddNative(handle, pcm, channels, status));
    }

    /** Runs one native add under the write lock; a refused add throws and takes no id. */
    private long append(String operation, Consumer<int[]> nativeAdd) {
        lock.writeLock().lock();
        try {
            checkOpen();
            int[] status = new int[1];
            nativeAdd.accept(status);
            NolkAudio.checked(operation, null, status);
            return size++;
        } finally {
            lock.writeLock().unlock();
        }
    }

    /** Adds interleaved samples at 44100 Hz and returns their id. */
    public long add(int[] samples, int channels) {
        return add(NolkAudio.pcm(samples), channels);
    }

    /** Adds decoded audio and returns its id; audio not at 44100 Hz is refused. */
    public long add(DecodedAudio audio) {
        NolkAudio.checkRate(audio);
        return add(audio.samples(), audio.channels());
    }

    /**
     * Adds a reference from its stored signature stream (as {@link Signature#toBytes()} or the
     * command-line tool's catalogue hold it) and returns its id: the reference then matches
     * exactly as if its audio had been added. A stream that is not a signature the library could
     * have produced is refused with status -2 and takes no id.
     */
    public long addSignature(byte[] signatureStream) {
        Objects.requireNonNull(signatureStream, "signatureStream");
        return append("addSignature", status -> NolkAudio.indexAddSignatureNative(handle, signatureStream, status));
    }

    /** Adds a reference from its signature; see {@link #addSignature(byte[])}. */
    public long addSignature(Signature signature) {
        Objects.requireNonNull(signature, "signature");
        return addSignature(signature.toBytes());
    }

    /** The number of references added. */
    public long size() {
        lock.readLock().lock();
        try {
            return size;
        } finally {
            lock.readLock().unlock();
        }
    }

    /**
     * Runs {@code body} with the native handle under the read lock, as a match runs: adds and
     * close wait for it. For the package's own calls that only read the index.
     */
    <T> T read(String operation, LongFunction<T> body) {
        lock.readLock().lock();
        try {
            checkOpen();
            return body.apply(handle);
        } finally {
            lock.readLock().unlock();
        }
    }

    /** The number of references, for a caller holding the lock. */
    long sizeLocked() {
        return size;
    }

    /**
     * Matches query PCM against every reference added so far, through the library's engine as
     * the command-line tool does: every record with its local runner-up, and the tool's verdict.
     */
    public Matches match(byte[] pcm, int channels) {
        SpeedMatches s = matchAtSpeeds(pcm, channels, 0.0);
        List<Matches.Match> records = new ArrayList<>(s.matches().size());
        for (SpeedMatches.Match m : s.matches()) {
            records.add(new Matches.Match(m.id(), m.offset(), m.votes(), m.totalVotes(), m.runnerUp()));
        }
        return new Matches(s.queryFrameCount(), s.queryPeakCount(), records);
    }

    /** Matches interleaved samples at 44100 Hz. */
    public Matches match(int[] samples, int channels) {
        return match(NolkAudio.pcm(samples), channels);
    }

    /**
     * Matches interleaved samples at 44100 Hz, also when played up to {@code tolerance} percent
     * (0 to 10) fast or slow: see {@link SpeedMatches}.
     */
    public SpeedMatches matchAtSpeeds(int[] samples, int channels, double tolerance) {
        return matchAtSpeeds(NolkAudio.pcm(samples), channels, tolerance);
    }

    /**
     * Matches query PCM at every speed a tolerance of {@code tolerance} percent (0 to 10) tries:
     * the library analyses the query once per try and keeps each reference's best record.
     */
    public SpeedMatches matchAtSpeeds(byte[] pcm, int channels, double tolerance) {
        Objects.requireNonNull(pcm, "pcm");
        NolkAudio.checkChannels(channels);
        SpeedMatches.checkTolerance(tolerance);
        int[] status = new int[1];
        long query = NolkAudio.queryPcmNative(pcm, channels, tolerance, status);
        NolkAudio.checked("matchAtSpeeds", null, status);
        try {
            return read("matchAtSpeeds", handle -> Streams.identify(
                    NolkAudio.checked("matchAtSpeeds", NolkAudio.identifyNative(query, handle, status), status)));
        } finally {
            NolkAudio.queryFreeNative(query);
        }
    }

    /** Matches decoded audio; audio not at 44100 Hz is refused. */
    public Matches match(DecodedAudio audio) {
        NolkAudio.checkRate(audio);
        return match(audio.samples(), audio.channels());
    }

    @Override
    public void close() {
        lock.writeLock().lock();
        try {
            if (handle != 0) {
                handle = 0;
                cleanable.clean();
            }
        } finally {
            lock.writeLock().unlock();
        }
    }
}
