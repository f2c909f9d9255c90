package quor.nolk.audio;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;

class NolkAudioTest {
    static final int UNSET = 12345;

    static int[] status() {
        return new int[] {UNSET};
    }

    /** A 44.1 kHz mono 32-bit PCM WAV file around the bytes. */
    static byte[] wav(byte[] pcm) {
        java.nio.ByteBuffer b = java.nio.ByteBuffer.allocate(44 + pcm.length).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes()).putInt(36 + pcm.length).put("WAVEfmt ".getBytes()).putInt(16);
        b.putShort((short) 1).putShort((short) 1).putInt(44100).putInt(44100 * 4).putShort((short) 4).putShort((short) 32);
        b.put("data".getBytes()).putInt(pcm.length).put(pcm);
        return b.array();
    }

    // ---- the native methods as the library defines them ----

    @Test
    void decodeWavNullAndEmpty() {
        int[] s = status();
        assertNull(NolkAudio.decodeWavNative(null, s));
        assertEquals(-1, s[0]);
        assertNull(NolkAudio.decodeWavNative(new byte[0], s));
        assertEquals(-2, s[0]);
        assertNull(NolkAudio.signatureWavNative(new byte[0], s));
        assertEquals(-2, s[0]);
    }

    @Test
    void signaturePcmEdgeCases() {
        int[] s = status();
        assertArrayEquals(new byte[16], NolkAudio.signaturePcmNative(new byte[0], 1, s));
        assertEquals(0, s[0]);
        s[0] = UNSET;
        assertNull(NolkAudio.signaturePcmNative(new byte[6], 1, s));
        assertEquals(-1, s[0]);
        s[0] = UNSET;
        assertNull(NolkAudio.signaturePcmNative(new byte[8], -1, s));
        assertEquals(-1, s[0]);
        assertNull(NolkAudio.signaturePcmNative(null, 1, s));
        assertEquals(-1, s[0]);
    }

    @Test
    void indexHandles() {
        long h = NolkAudio.indexNewNative();
        assertNotEquals(0, h);
        int[] s = status();
        NolkAudio.indexAddNative(0, new byte[4], 1, s);
        assertEquals(-1, s[0]);
        NolkAudio.indexFreeNative(0);
        byte[] m = NolkAudio.matchNative(h, new byte[0], 1, s);
        assertEquals(0, s[0]);
        assertArrayEquals(new byte[12], m);
        assertNull(NolkAudio.matchNative(0, new byte[0], 1, s));
        assertEquals(-1, s[0]);
        NolkAudio.indexFreeNative(h);
    }

    @Test
    void voicesCounts() {
        int[] s = status();
        assertEquals(0, NolkAudio.voicesPcmNative(1, 0, s).length);
        assertEquals(0, s[0]);
        s[0] = UNSET;
        assertArrayEquals(new byte[16], NolkAudio.voicesPcmNative(1, 4, s));
        assertEquals(0, s[0]);
        assertNull(NolkAudio.voicesPcmNative(1, -1, s));
        assertEquals(-1, s[0]);
    }

    @Test
    void outputTooLongForAJavaArrayIsRefused() {
        // 2^29 + 1 samples are 2^31 + 4 bytes: one past the largest Java array.
        int[] s = status();
        assertNull(NolkAudio.voicesPcmNative(7, (1 << 29) + 1, s));
        assertEquals(-2, s[0]);
    }

    @Test
    void emptyStatusArrayRaisesBoundsException() {
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> NolkAudio.signaturePcmNative(new byte[0], 1, new int[0]));
    }

    // ---- the typed API ----

    @Test
    void typedResultsEndToEnd() {
        byte[] pcm = NolkAudio.voicesPcm(11, 44100 * 3);
        DecodedAudio d = NolkAudio.decodeWav(wav(pcm));
        assertEquals(44100, d.sampleRate());
        assertEquals(1, d.channels());
        assertEquals(32, d.bitsPerSample());
        assertEquals(44100 * 3, d.frames());
        java.nio.IntBuffer expect = java.nio.ByteBuffer.wrap(pcm).order(java.nio.ByteOrder.LITTLE_ENDIAN).asIntBuffer();
        int[] samples = new int[expect.remaining()];
        expect.get(samples);
        assertArrayEquals(samples, d.samples());

        Signature a = NolkAudio.signature(pcm, 1), b = NolkAudio.signatureOfWav(wav(pcm));
        assertEquals(a, b);
        assertEquals((44100 * 3 - 4096) / 2048 + 1, a.frameCount());
        assertTrue(a.peaks().size() > 10);
        NolkAudioException e = assertThrows(NolkAudioException.class, () -> NolkAudio.signature(new byte[12], 2));
        assertEquals(NolkAudioException.FAILED, e.status());
        assertThrows(IllegalArgumentException.class, () -> NolkAudio.signature(new byte[4], 0));
        assertThrows(IllegalArgumentException.class, () -> Signature.parse(new byte[17]));
    }

    @Test
    void nativeOutputsEqualTheTypedParse() {
        byte[] pcm = NolkAudio.voicesPcm(5, 44100 * 2);
        int[] s = status();
        byte[] raw = NolkAudio.signaturePcmNative(pcm, 1, s);
        assertEquals(Signature.parse(raw), NolkAudio.signature(pcm, 1));
    }

    @Test
    void indexFindsTheExcerptAndRefusesUseAfterClose() {
        Index index = new Index();
        List<byte[]> refs = new ArrayList<>();
        for (int seed = 0; seed < 5; ++seed) {
            refs.add(NolkAudio.voicesPcm(100 + seed, 44100 * 20));
            assertEquals(seed, index.add(refs.get(seed), 1));
        }
        assertThrows(NolkAudioException.class, () -> index.add(new byte[8], 3));
        assertEquals(5, index.size());
        // 8 s of reference 3, starting 50 hops in.
        byte[] excerpt = Arrays.copyOfRange(refs.get(3), 4 * 2048 * 50, 4 * 2048 * 50 + 4 * 44100 * 8);
        Matches m = index.match(excerpt, 1);
        assertEquals(3, m.matches().get(0).id());
        assertEquals(-50, m.matches().get(0).offset());
        assertTrue(m.matches().get(0).votes() > 2 * m.matches().get(1).votes());
        assertTrue(m.identified());
        assertTrue(!index.match(NolkAudio.voicesPcm(999, 44100 * 8), 1).identified());
        index.close();
        index.close();
        assertThrows(IllegalStateException.class, () -> index.match(excerpt, 1));
        assertThrows(IllegalStateException.class, () -> index.add(excerpt, 1));
    }

    @Test
    void storedSignaturesMatchLikeTheirAudio() {
        List<byte[]> refs = new ArrayList<>();
        for (int seed = 0; seed < 4; ++seed) refs.add(NolkAudio.voicesPcm(300 + seed, 44100 * 12));
        byte[] query = Arrays.copyOfRange(refs.get(2), 4 * 2048 * 30, 4 * 2048 * 30 + 4 * 44100 * 6);
        try (Index fromAudio = new Index(); Index fromSignatures = new Index()) {
            for (int i = 0; i < refs.size(); ++i) {
                fromAudio.add(refs.get(i), 1);
                Signature sig = NolkAudio.signature(refs.get(i), 1);
                // Both ways in: the parsed record and the stream the library handed out.
                long id = i % 2 == 0 ? fromSignatures.addSignature(sig)
                                     : fromSignatures.addSignature(NolkAudio.signaturePcmNative(refs.get(i), 1, status()));
                assertEquals(i, id);
                assertArrayEquals(NolkAudio.signaturePcmNative(refs.get(i), 1, status()), sig.toBytes());
            }
            assertEquals(fromAudio.match(query, 1), fromSignatures.match(query, 1));
            // A stream whose length disagrees with its peak count takes no id.
            byte[] broken = Arrays.copyOf(NolkAudio.signature(refs.get(0), 1).toBytes(), 20);
            NolkAudioException e = assertThrows(NolkAudioException.class, () -> fromSignatures.addSignature(broken));
            assertEquals(-2, e.status());
            assertEquals(4, fromSignatures.size());
        }
        int[] s = status();
        NolkAudio.indexAddSignatureNative(0, new byte[16], s);
        assertEquals(-1, s[0]);
        long h = NolkAudio.indexNewNative();
        NolkAudio.indexAddSignatureNative(h, null, s);
        assertEquals(-1, s[0]);
        NolkAudio.indexAddSignatureNative(h, new byte[16], s);
        assertEquals(0, s[0]);
        NolkAudio.indexFreeNative(h);
    }

    @Test
    void decodedAudioAndSamplesGoInDirectly() {
        byte[] pcm = NolkAudio.voicesPcm(21, 44100 * 8);
        DecodedAudio decoded = NolkAudio.decodeWav(wav(pcm));
        assertArrayEquals(pcm, NolkAudio.pcm(decoded.samples()));
        assertEquals(NolkAudio.signature(pcm, 1), NolkAudio.signature(decoded));
        try (Index index = new Index()) {
            assertEquals(0, index.add(decoded));
            assertEquals(1, index.add(decoded.samples(), 1));
            assertEquals(index.match(pcm, 1), index.match(decoded));
            assertEquals(index.match(pcm, 1), index.match(decoded.samples(), 1));
            // Audio at another rate is refused with a reason, not matched as if it were 44.1 kHz.
            DecodedAudio other = new DecodedAudio(48000, 1, 32, decoded.frames(), decoded.samples());
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> index.match(other));
            assertTrue(e.getMessage().contains("48000 Hz"), e.getMessage());
            assertThrows(IllegalArgumentException.class, () -> index.add(other));
            assertThrows(IllegalArgumentException.class, () -> NolkAudio.signature(other));
            assertEquals(2, index.size());
        }
    }

    @Test
    void threadsMatchOneIndexAtOnce() throws Exception {
        try (Index index = new Index()) {
            for (int seed = 0; seed < 4; ++seed) index.add(NolkAudio.voicesPcm(seed, 44100 * 10), 1);
            byte[] query = Arrays.copyOfRange(NolkAudio.voicesPcm(2, 44100 * 10), 4 * 2048 * 10, 4 * 44100 * 8);
            Matches expect = index.match(query, 1);
            ExecutorService pool = Executors.newFixedThreadPool(4);
            List<Future<Matches>> results = new ArrayList<>();
            for (int i = 0; i < 8; ++i) results.add(pool.submit(() -> index.match(query, 1)));
            for (Future<Matches> f : results) assertEquals(expect, f.get());
            pool.shutdown();
        }
    }
}
