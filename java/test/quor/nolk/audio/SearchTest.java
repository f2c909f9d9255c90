package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The search through the candidate index from Java: fine signatures, references added with
 * their bins, and matches searching by default. An index of more than searchFrom() short
 * references must find excerpts as the full vote does (the same best record, every record the
 * full vote's for its reference), and must vote everything, answering exactly as the plain
 * identify, when asked to, below its size and for queries without bins.
 */
class SearchTest {
    static final int RATE = 44100;
    static final int SECONDS = 3;
    static final long FIRST_SEED = 81000;
    static final int FROM = (int) NolkAudio.searchFrom();
    static final int COUNT = FROM + 40;

    static List<FineSignature> fines;
    static Index big;

    static byte[] reference(int k) {
        return NolkAudio.voicesPcm(FIRST_SEED + k, SECONDS * RATE);
    }

    /** {@code seconds} of reference k from {@code start} seconds, as PCM bytes. */
    static byte[] excerpt(int k, double start, double seconds) {
        int from = 4 * (int) (start * RATE), to = 4 * (int) ((start + seconds) * RATE);
        return Arrays.copyOfRange(reference(k), from, to);
    }

    @BeforeAll
    static void build() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            List<Future<FineSignature>> made = new ArrayList<>();
            for (int k = 0; k < COUNT; ++k) {
                final int ref = k;
                made.add(pool.submit(() -> NolkAudio.fineSignature(reference(ref), 1)));
            }
            fines = new ArrayList<>();
            for (Future<FineSignature> f : made) fines.add(f.get());
        } finally {
            pool.shutdown();
        }
        big = new Index();
        for (FineSignature f : fines) big.addFineSignature(f);
    }

    @AfterAll
    static void release() {
        big.close();
    }

    static void assertASubsetOfTheFullVote(Matches searched, Matches full) {
        Set<Long> chosen = searched.matches().stream().map(Matches.Match::id).collect(Collectors.toSet());
        assertEquals(full.matches().stream().filter(m -> chosen.contains(m.id())).toList(), searched.matches());
        assertEquals(full.queryPeakCount(), searched.queryPeakCount());
    }

    // ---- fine signatures ----

    @Test
    void aFineSignatureIsTheSignatureAndTheBinsOfItsPeaks() {
        byte[] pcm = NolkAudio.voicesPcm(17, 4 * RATE);
        FineSignature fine = NolkAudio.fineSignature(pcm, 1);
        int[] s = {12345};
        assertArrayEquals(NolkAudio.signaturePcmNative(pcm, 1, s), fine.signatureStream());
        byte[][] raw = NolkAudio.fineSignaturePcmNative(pcm, 1, s);
        assertEquals(0, s[0]);
        assertEquals(fine, new FineSignature(raw[0], raw[1]));
        Signature sig = fine.signature();
        int[] bins = fine.binArray();
        assertTrue(sig.peaks().size() > 50);
        assertEquals(sig.peaks().size(), bins.length);
        for (int i = 0; i < bins.length; ++i) {
            assertEquals(sig.peaks().get(i).band(), bins[i] / 8);
            assertTrue(bins[i] >= 3 && bins[i] <= 464, "bin " + bins[i]);
        }
        assertEquals(fine, NolkAudio.fineSignatureOfWav(NolkAudioTest.wav(pcm)));
        assertEquals(fine, NolkAudio.fineSignature(NolkAudio.decodeWav(NolkAudioTest.wav(pcm))));
        // The record hands out copies: changing one changes nothing held.
        fine.bins()[5] ^= 1;
        assertEquals(fine, new FineSignature(raw[0], raw[1]));
    }

    @Test
    void fineSignatureRefusals() {
        assertEquals(-2, assertThrows(NolkAudioException.class, () -> NolkAudio.fineSignature(new byte[12], 2)).status());
        NolkAudioException e = assertThrows(NolkAudioException.class, () -> NolkAudio.fineSignatureOfWav(new byte[40]));
        assertEquals(-2, e.status());
        assertNotNull(e.reason());
        int[] s = {12345};
        assertNull(NolkAudio.fineSignaturePcmNative(null, 1, s));
        assertEquals(-1, s[0]);
        assertNull(NolkAudio.fineSignaturePcmNative(new byte[6], 1, s));
        assertEquals(-1, s[0]);
        assertNull(NolkAudio.fineSignatureWavNative(new byte[0], s));
        assertEquals(-2, s[0]);
        assertThrows(IllegalArgumentException.class, () -> new FineSignature(new byte[16], new byte[3]).binArray());
    }

    @Test
    void binsThatAreNotThePeaksAreRefusedWithoutTakingAnId() {
        FineSignature a = fines.get(1), b = fines.get(2);
        byte[] wrongBand = a.bins();
        wrongBand[4] ^= 0x01;  // bin + 256: another band
        try (Index index = new Index()) {
            for (byte[] bins : List.of(b.bins(), wrongBand, Arrays.copyOf(a.bins(), a.bins().length - 1))) {
                NolkAudioException e = assertThrows(NolkAudioException.class,
                        () -> index.addFineSignature(a.signatureStream(), bins));
                assertEquals(-2, e.status());
                assertEquals(-2, assertThrows(NolkAudioException.class,
                        () -> index.matchSignature(new FineSignature(a.signatureStream(), bins))).status());
            }
            assertEquals(0, index.size());
            assertEquals(0, index.fineSize());
            assertThrows(NullPointerException.class, () -> index.addFineSignature(a.signatureStream(), null));
            assertEquals(0, index.addFineSignature(a));
            assertEquals(1, index.add(reference(3), 1));  // from audio: with its bins
            assertEquals(2, index.addSignature(b.signature()));
            assertEquals(3, index.size());
            assertEquals(2, index.fineSize());
        }
        int[] s = {12345};
        NolkAudio.indexAddFineSignatureNative(0, a.signatureStream(), a.bins(), s);
        assertEquals(-1, s[0]);
    }

    // ---- the search ----

    static final double[][] EXCERPTS = {{0, 0.0, 2.0}, {517, 1.0, 2.0}, {FROM - 1, 0.25, 2.5}, {COUNT - 1, 0.5, 2.2}};

    @Test
    void excerptsAreFoundAsByTheFullVote() {
        for (double[] x : EXCERPTS) {
            int k = (int) x[0];
            byte[] q = excerpt(k, x[1], x[2]);
            Matches searched = big.match(q, 1);
            Matches full = big.match(q, 1, true);
            SearchInfo info = searched.search();
            assertFalse(info.exhaustive());
            assertEquals(SearchInfo.BY_CANDIDATES, info.reason());
            assertTrue(info.candidates() > 0 && info.candidates() == info.voted() && info.voted() < COUNT / 2, info.toString());
            assertTrue(info.postings() > 0);
            assertEquals(new SearchInfo(true, SearchInfo.BY_REQUEST, COUNT, 0, 0), full.search());
            Matches.Match best = searched.matches().get(0), fullBest = full.matches().get(0);
            assertEquals(List.of(fullBest.id(), fullBest.offset(), fullBest.votes()), List.of(best.id(), best.offset(), best.votes()));
            assertEquals(k, best.id());
            assertTrue(searched.identified());
            assertASubsetOfTheFullVote(searched, full);
        }
    }

    /** The search and the plain identify of one native query against the big index. */
    static byte[][] bothWays(byte[] pcm, double tolerance, int flags, long[] info) {
        int[] s = {12345};
        long query = NolkAudio.queryPcmNative(pcm, 1, tolerance, s);
        assertEquals(0, s[0]);
        try {
            return big.read("test", h -> {
                byte[] searched = NolkAudio.searchNative(query, h, flags, info, s);
                assertEquals(0, s[0]);
                byte[] identified = NolkAudio.identifyNative(query, h, s);
                assertEquals(0, s[0]);
                return new byte[][] {searched, identified};
            });
        } finally {
            NolkAudio.queryFreeNative(query);
        }
    }

    @Test
    void exhaustiveIsTheIdentifyStreamByteForByte() {
        byte[] q = excerpt(700, 0.5, 2.0);
        long[] info = new long[5];
        for (double tolerance : new double[] {0.0, 4.0}) {
            byte[][] r = bothWays(q, tolerance, 1, info);
            assertArrayEquals(r[1], r[0]);
            assertEquals(SearchInfo.BY_REQUEST, info[1]);
            r = bothWays(q, tolerance, 0, info);
            assertFalse(Arrays.equals(r[1], r[0]));
            assertEquals(SearchInfo.BY_CANDIDATES, info[1]);
        }
        // The typed result reads the same stream.
        byte[][] r = bothWays(q, 0.0, 1, null);
        SpeedMatches parsed = SpeedMatches.parse(r[1]);
        assertEquals(parsed.matches(), big.matchAtSpeeds(q, 1, 0.0, true).matches());
        assertEquals(parsed, big.matchAtSpeeds(q, 1, 0.0, true).withSearch(null));
        // A short info array is refused before the search runs.
        int[] s = {12345};
        assertNull(big.read("test", h -> NolkAudio.searchNative(0, h, 0, new long[4], s)));
        assertEquals(-1, s[0]);
    }

    @Test
    void storedQueriesSearchAsTheirAudio() {
        byte[] q = excerpt(900, 0.7, 1.8);
        FineSignature fine = NolkAudio.fineSignature(q, 1);
        Matches fromAudio = big.match(q, 1);
        assertEquals(fromAudio, big.matchSignature(fine));
        Matches plain = big.matchSignature(fine.signature());
        assertEquals(new SearchInfo(true, SearchInfo.BY_QUERY, COUNT, 0, 0), plain.search());
        assertEquals(big.match(q, 1, true).matches(), plain.matches());
        assertEquals(SearchInfo.BY_REQUEST, big.matchSignature(fine, true).search().reason());
    }

    @Test
    void belowItsSizeTheSearchVotesInFull() {
        byte[] q = excerpt(FROM, 0.5, 2.0);  // a reference added without bins
        try (Index index = new Index()) {
            for (int k = 0; k < FROM - 1; ++k) index.addFineSignature(fines.get(k));
            for (int k = FROM - 1; k < FROM + 2; ++k) index.addSignature(fines.get(k).signatureStream());
            assertEquals(FROM - 1, index.fineSize());
            Matches m = index.match(q, 1);
            assertEquals(new SearchInfo(true, SearchInfo.BY_SIZE, FROM + 2, 0, 0), m.search());
            assertEquals(index.match(q, 1, true).matches(), m.matches());

            index.addFineSignature(fines.get(FROM + 5));
            Matches searched = index.match(q, 1);
            assertEquals(SearchInfo.BY_CANDIDATES, searched.search().reason());
            assertEquals(searched.search().candidates() + 3, searched.search().voted());
            assertEquals(FROM, searched.matches().get(0).id());
            assertASubsetOfTheFullVote(searched, index.match(q, 1, true));
        }
    }
}
