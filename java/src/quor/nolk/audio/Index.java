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
 * <p>References added from audio ({@link #add}) or with their bins ({@link #addFineSignature})
 * can be found through the library's candidate index, which every match searches once the index
 * holds {@link NolkAudio#searchFrom()} of them: only the candidates it finds and the references
 * added without bins ({@link #addSignature}) are voted, each record exactly the one voting
 * every reference gives it. {@code exhaustive = true} votes every reference; the result's
 * {@link SearchInfo} says what was done.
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
    private long fineSize;

    public Index() {}

    private void checkOpen() {
        if (handle == 0) {
            throw new IllegalStateException("index is closed");
        }
    }

    /**
     * Adds the PCM of one reference recording, with the bins of its peaks, and returns its id.
     * The audio is analysed before the index is locked.
     */
    public long add(byte[] pcm, int channels) {
        Objects.requireNonNull(pcm, "pcm");
        NolkAudio.checkChannels(channels);
        read("add", handle -> null);  // a closed index refuses before any analysis
        FineSignature fine;
        try {
            fine = NolkAudio.fineSignature(pcm, channels);
        } catch (NolkAudioException e) {
            throw new NolkAudioException("add", e.status());
        }
        return appendFine("add", fine.signatureStream(), fine.bins());
    }

    private long appendFine(String operation, byte[] signatureStream, byte[] bins) {
        return append(operation, true, status -> NolkAudio.indexAddFineSignatureNative(handle, signatureStream, bins, status));
    }

    /** Runs one native add under the write lock; a refused add throws and takes no id. */
    private long append(String operation, boolean withBins, Consumer<int[]> nativeAdd) {
        lock.writeLock().lock();
        try {
            checkOpen();
            int[] status = new int[1];
            nativeAdd.accept(status);
            NolkAudio.checked(operation, null, status);
            if (withBins) {
                fineSize++;
            }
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
     * exactly as if its audio had been added, but has no bins, so every search votes it in full.
     * A stream that is not a signature the library could have produced is refused with status -2
     * and takes no id.
     */
    public long addSignature(byte[] signatureStream) {
        Objects.requireNonNull(signatureStream, "signatureStream");
        return append("addSignature", false, status -> NolkAudio.indexAddSignatureNative(handle, signatureStream, status));
    }

    /** Adds a reference from its signature; see {@link #addSignature(byte[])}. */
    public long addSignature(Signature signature) {
        Objects.requireNonNull(signature, "signature");
        return addSignature(signature.toBytes());
    }

    /**
     * Adds a reference from its stored signature stream and the bins stream of its peaks (as
     * {@link NolkAudio#fineSignature} gives them) and returns its id: it votes exactly as
     * {@link #addSignature(byte[])} would have it vote, and the candidate index can find it.
     * Bins that are not the signature's peaks', or a signature addSignature refuses, are refused
     * with status -2 and take no id.
     */
    public long addFineSignature(byte[] signatureStream, byte[] bins) {
        Objects.requireNonNull(signatureStream, "signatureStream");
        Objects.requireNonNull(bins, "bins");
        return appendFine("addFineSignature", signatureStream, bins);
    }

    /** Adds a reference from its fine signature; see {@link #addFineSignature(byte[], byte[])}. */
    public long addFineSignature(FineSignature fine) {
        Objects.requireNonNull(fine, "fine");
        return appendFine("addFineSignature", fine.signatureStream(), fine.bins());
    }

    /** The number of references added with bins (those the candidate index holds). */
    public long fineSize() {
        lock.readLock().lock();
        try {
            return fineSize;
        } finally {
            lock.readLock().unlock();
        }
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
     * Matches query PCM against the references added so far, through the library's engine as
     * the command-line tool does: every record with its local runner-up, and the tool's verdict.
     * The index is searched through its candidate index (see the class comment).
     */
    public Matches match(byte[] pcm, int channels) {
        return match(pcm, channels, false);
    }

    /** As {@link #match(byte[], int)}; {@code exhaustive} votes every reference. */
    public Matches match(byte[] pcm, int channels, boolean exhaustive) {
        return oneTry(matchAtSpeeds(pcm, channels, 0.0, exhaustive));
    }

    private static Matches oneTry(SpeedMatches s) {
        List<Matches.Match> records = new ArrayList<>(s.matches().size());
        for (SpeedMatches.Match m : s.matches()) {
            records.add(new Matches.Match(m.id(), m.offset(), m.votes(), m.totalVotes(), m.runnerUp()));
        }
        return new Matches(s.queryFrameCount(), s.queryPeakCount(), List.copyOf(records), s.search());
    }

    /** Matches interleaved samples at 44100 Hz. */
    public Matches match(int[] samples, int channels) {
        return match(NolkAudio.pcm(samples), channels);
    }

    /** Matches interleaved samples at 44100 Hz; {@code exhaustive} votes every reference. */
    public Matches match(int[] samples, int channels, boolean exhaustive) {
        return match(NolkAudio.pcm(samples), channels, exhaustive);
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
        return matchAtSpeeds(pcm, channels, tolerance, false);
    }

    /** As {@link #matchAtSpeeds(byte[], int, double)}; {@code exhaustive} votes every reference. */
    public SpeedMatches matchAtSpeeds(byte[] pcm, int channels, double tolerance, boolean exhaustive) {
        Objects.requireNonNull(pcm, "pcm");
        NolkAudio.checkChannels(channels);
        SpeedMatches.checkTolerance(tolerance);
        int[] status = new int[1];
        long query = NolkAudio.queryPcmNative(pcm, channels, tolerance, status);
        NolkAudio.checked("matchAtSpeeds", null, status);
        return search("matchAtSpeeds", query, exhaustive);
    }

    /**
     * Matches a query analysed beforehand, with its bins, as its audio matches: one analysis can
     * serve several indexes. {@code exhaustive} votes every reference.
     */
    public Matches matchSignature(FineSignature query, boolean exhaustive) {
        Objects.requireNonNull(query, "query");
        int[] status = new int[1];
        long q = NolkAudio.queryFineSignatureNative(query.signatureStream(), query.bins(), status);
        NolkAudio.checked("matchSignature", null, status);
        return oneTry(search("matchSignature", q, exhaustive));
    }

    /** As {@link #matchSignature(FineSignature, boolean)}, searched through the candidate index. */
    public Matches matchSignature(FineSignature query) {
        return matchSignature(query, false);
    }

    /**
     * Matches a stored plain signature (without bins): it cannot use the candidate index, so
     * every reference is voted ({@link SearchInfo#BY_QUERY}).
     */
    public Matches matchSignature(Signature query) {
        Objects.requireNonNull(query, "query");
        int[] status = new int[1];
        long q = NolkAudio.querySignatureNative(query.toBytes(), status);
        NolkAudio.checked("matchSignature", null, status);
        return oneTry(search("matchSignature", q, false));
    }

    /** Searches the index for a query handle, which is freed. */
    private SpeedMatches search(String operation, long query, boolean exhaustive) {
        try {
            return read(operation, handle -> {
                int[] status = new int[1];
                long[] info = new long[5];
                byte[] stream = NolkAudio.checked(operation,
                        NolkAudio.searchNative(query, handle, exhaustive ? 1 : 0, info, status), status);
                return Streams.identify(stream).withSearch(SearchInfo.of(info));
            });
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
